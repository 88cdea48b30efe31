#include "platform/whisper/kernels.hpp"

#include <cblas.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tavrin::platform::whisper {

namespace {

std::atomic<int> threadCount{1};

// Below this many score entries per head a parallel region costs more than
// it saves (one decoder step is a few hundred).
constexpr long kParallelScores = 16384;

// Query rows of attention taken together: a block's scores over a 30 s
// window (1500 keys) are 384 kB, within a core's own cache.
constexpr int kQueryBlock = 64;

// e^x for one float: x = n ln2 + r with |r| <= ln2 / 2, e^r by its Taylor
// series to r^7 (error below 1e-8 relative), 2^n put in the exponent
// directly. Branch-free, so that loops over it vectorise.
inline float expOne(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kLn2Hi = 0.693359375f;
  constexpr float kLn2Lo = -2.12194440e-4f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  const float n = (x * kLog2e + kRound) - kRound;
  const float r = (x - n * kLn2Hi) - n * kLn2Lo;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const int32_t exponent = (static_cast<int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(exponent);
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
inline float erfOne(float x) {
  const float a = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * a);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float y = 1.0f - p * t * expOne(-a * a);
  return std::copysign(y, x);
}

// The element-wise loops are built for the plain x86-64 baseline and again
// for AVX2 and AVX-512 machines, the one that fits chosen at load time.
#if defined(__x86_64__) && defined(__GNUC__)
#define TAVRIN_VECTOR_CLONES \
  __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define TAVRIN_VECTOR_CLONES
#endif

// Sums and maxima in eight lanes, so that they vectorise without the
// compiler's licence to reorder float arithmetic.
constexpr int kLanes = 8;

TAVRIN_VECTOR_CLONES float rowMax(const float* x, int n) {
  float lanes[kLanes];
  std::fill(lanes, lanes + kLanes, -std::numeric_limits<float>::infinity());
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l)
      lanes[l] = std::max(lanes[l], x[i + l]);
  float top = *std::max_element(lanes, lanes + kLanes);
  for (; i < n; ++i)
    top = std::max(top, x[i]);
  return top;
}

// x[i] = e^(x[i] - shift); returns their sum.
TAVRIN_VECTOR_CLONES float expShiftedSum(float* x, int n, float shift) {
  float lanes[kLanes] = {};
  int i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int l = 0; l < kLanes; ++l) {
      x[i + l] = expOne(x[i + l] - shift);
      lanes[l] += x[i + l];
    }
  float sum = 0;
  for (; i < n; ++i) {
    x[i] = expOne(x[i] - shift);
    sum += x[i];
  }
  for (const float lane : lanes)
    sum += lane;
  return sum;
}

TAVRIN_VECTOR_CLONES void scale(float* x, int n, float factor) {
  for (int i = 0; i < n; ++i)
    x[i] *= factor;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> computeEnvironment() {
  return {{"OMP_WAIT_POLICY", "PASSIVE"}};
}

void execWithComputeEnvironment(char** argv) {
  bool missing = false;
  for (const auto& [name, value] : computeEnvironment())
    if (std::getenv(name.c_str()) == nullptr) {
      if (setenv(name.c_str(), value.c_str(), 0) != 0)
        return;
      missing = true;
    }
  if (missing)
    execv("/proc/self/exe", argv);
}

SerialProducts::SerialProducts() : threads_(omp_get_max_threads()) {
  omp_set_num_threads(1);
}

SerialProducts::~SerialProducts() {
  omp_set_num_threads(threads_);
}

void setComputeThreads(int threads) {
  threads = std::max(1, threads);
  threadCount.store(threads);
  openblas_set_num_threads(threads);
  omp_set_num_threads(threads);
}

int computeThreads() {
  return threadCount.load();
}

void linear(const float* x, int rows, const Linear& layer, float* y) {
  float beta = 0.0f;
  if (layer.bias != nullptr) {
    for (int r = 0; r < rows; ++r)
      std::copy(layer.bias, layer.bias + layer.out, y + static_cast<size_t>(r) * layer.out);
    beta = 1.0f;
  }
  if (rows == 1) {
    const SerialProducts serial;
    cblas_sgemv(CblasRowMajor, CblasNoTrans, layer.out, layer.in, 1.0f, layer.weight, layer.in, x,
                1, beta, y, 1);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, layer.out, layer.in, 1.0f, x, layer.in,
              layer.weight, layer.in, beta, y, layer.out);
}

void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
            float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, alpha, a, lda, b, ldb, 0.0f, c,
              ldc);
}

void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
            int ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c,
              ldc);
}

void layerNorm(const float* x, int rows, const Norm& norm, float* y) {
  const int n = norm.size;
  for (int r = 0; r < rows; ++r) {
    const float* in = x + static_cast<size_t>(r) * n;
    float* out = y + static_cast<size_t>(r) * n;
    // Two passes in double: rows are short, and a one-pass variance loses
    // digits on the large activations of the last layers.
    double sum = 0;
    for (int i = 0; i < n; ++i)
      sum += in[i];
    const double mean = sum / n;
    double squares = 0;
    for (int i = 0; i < n; ++i) {
      const double d = in[i] - mean;
      squares += d * d;
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(squares / n + 1e-5));
    const auto m = static_cast<float>(mean);
    for (int i = 0; i < n; ++i)
      out[i] = (in[i] - m) * scale * norm.weight[i] + norm.bias[i];
  }
}

TAVRIN_VECTOR_CLONES void gelu(float* x, size_t count) {
  constexpr float kHalfSqrt2 = 0.70710678118654752f;
  for (size_t i = 0; i < count; ++i)
    x[i] = 0.5f * x[i] * (1.0f + erfOne(x[i] * kHalfSqrt2));
}

TAVRIN_VECTOR_CLONES void expInPlace(float* x, size_t count) {
  for (size_t i = 0; i < count; ++i)
    x[i] = expOne(x[i]);
}

void softmaxRows(float* x, int rows, int cols, int ld, const int* valid) {
  for (int r = 0; r < rows; ++r) {
    float* row = x + static_cast<size_t>(r) * ld;
    const int n = valid != nullptr ? std::clamp(valid[r], 0, cols) : cols;
    if (n == 0) {
      std::fill(row, row + cols, 0.0f);
      continue;
    }
    const float sum = expShiftedSum(row, n, rowMax(row, n));
    scale(row, n, 1.0f / sum);
    std::fill(row + n, row + cols, 0.0f);
  }
}

void attention(const float* q, int ldq, const float* k, const float* v, int ldkv, int n, int m,
               int dModel, int heads, int causalFrom, float* out) {
  const int headDim = dModel / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
  // Query rows go in blocks, so that a block's scores stay in the core's
  // cache between the product that makes them, the softmax and the product
  // that reads them (a 30 s window's scores of one head are 9 MB).
  const int blocks = (n + kQueryBlock - 1) / kQueryBlock;
  auto task = [&](int index) {
    const int h = index / blocks;
    const int from = (index % blocks) * kQueryBlock;
    const int rows = std::min(kQueryBlock, n - from);
    // The rows a query sees: all of them, or up to its own position.
    int valid[kQueryBlock];
    int seen = m;
    if (causalFrom >= 0) {
      for (int i = 0; i < rows; ++i)
        valid[i] = std::min(m, causalFrom + from + i + 1);
      seen = valid[rows - 1];
    }
    // Kept per thread between calls.
    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(rows) * static_cast<size_t>(seen));
    const size_t offset = static_cast<size_t>(h) * static_cast<size_t>(headDim);
    const float* query = q + static_cast<size_t>(from) * static_cast<size_t>(ldq) + offset;
    float* result = out + static_cast<size_t>(from) * static_cast<size_t>(dModel) + offset;
    if (rows == 1) {
      // One query (a decoder step): two matrix-vector products, which read
      // the keys and values where they lie instead of packing them first.
      const SerialProducts serial;
      cblas_sgemv(CblasRowMajor, CblasNoTrans, seen, headDim, scale, k + offset, ldkv, query, 1,
                  0.0f, scores.data(), 1);
      softmaxRows(scores.data(), 1, seen, seen, nullptr);
      cblas_sgemv(CblasRowMajor, CblasTrans, seen, headDim, 1.0f, v + offset, ldkv, scores.data(),
                  1, 0.0f, result, 1);
      return;
    }
    gemmNT(rows, seen, headDim, scale, query, ldq, k + offset, ldkv, scores.data(), seen);
    softmaxRows(scores.data(), rows, seen, seen, causalFrom >= 0 ? valid : nullptr);
    gemmNN(rows, headDim, seen, scores.data(), seen, v + offset, ldkv, result, dModel);
  };
  const int tasks = heads * blocks;
  const int threads = computeThreads();
  if (threads > 1 && static_cast<long>(n) * m >= kParallelScores) {
    // Inside the region OpenBLAS runs each product on the calling thread.
#pragma omp parallel for schedule(dynamic) num_threads(threads)
    for (int t = 0; t < tasks; ++t)
      task(t);
  } else {
    for (int t = 0; t < tasks; ++t)
      task(t);
  }
}

}  // namespace tavrin::platform::whisper
