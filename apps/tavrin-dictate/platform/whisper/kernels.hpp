// The arithmetic of the network: BLAS products, the element-wise functions
// and attention, over row-major float matrices. Every product goes through
// OpenBLAS; the rest is plain loops that the compiler vectorises.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/whisper/weights.hpp"

namespace tavrin::platform::whisper {

// Settings that OpenMP reads only when it loads, for a process about to be
// started (the worker) where its caller did not choose them:
// OMP_WAIT_POLICY=PASSIVE, so that idle threads sleep instead of spinning on
// a core another thread needs (on 2 busy cores a third less CPU for the
// same wall time).
std::vector<std::pair<std::string, std::string>> computeEnvironment();

// For a tool that runs the network in its own process: executes argv
// again with those of computeEnvironment()'s settings that its environment
// lacks, so that it computes as the worker does. Returns only when none
// was missing or the exec failed.
void execWithComputeEnvironment(char** argv);

// While one lives, OpenBLAS runs the products of the calling thread on that
// thread alone (OpenMP's thread count is a setting of each thread). A
// matrix-vector product reads each weight once and is bound by memory:
// a second thread barely shortens it, and waking it costs more CPU than
// it saves.
class SerialProducts {
 public:
  SerialProducts();
  ~SerialProducts();
  SerialProducts(const SerialProducts&) = delete;
  SerialProducts& operator=(const SerialProducts&) = delete;

 private:
  int threads_;
};

// Sets the threads of OpenBLAS and of our own parallel loops (OpenMP) once,
// for the whole process; later calls with another count change it again.
void setComputeThreads(int threads);
int computeThreads();

// y[rows][layer.out] = x[rows][layer.in] * weight^T (+ bias). One sgemm, or
// for a single row one sgemv on the calling thread alone.
void linear(const float* x, int rows, const Linear& layer, float* y);

// c[m][n] = alpha * a[m][k] * b[n][k]^T, with leading dimensions.
void gemmNT(int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
            float* c, int ldc);
// c[m][n] = a[m][k] * b[k][n], with leading dimensions.
void gemmNN(int m, int n, int k, const float* a, int lda, const float* b, int ldb, float* c,
            int ldc);

// Each row of x[rows][norm.size] normalised (eps 1e-5), scaled and shifted,
// into y (which may be x).
void layerNorm(const float* x, int rows, const Norm& norm, float* y);

// x = x * P(X <= x), the exact (erf) form, in place.
void gelu(float* x, size_t count);

// Each row of x[rows][cols] (leading dimension ld) made a probability
// distribution over its first valid(row) entries; entries from there on
// become 0. `valid` null means every row is whole.
void softmaxRows(float* x, int rows, int cols, int ld, const int* valid);

// Multi-head attention of q[n][dModel] over k, v [m][dModel] (row strides
// ldq, ldkv), scores scaled by 1/sqrt(headDim). With `causalFrom` >= 0,
// query row i sees keys 0 .. causalFrom + i only (the decoder's mask: row i
// is position causalFrom + i). Out is [n][dModel]. Each head's queries go in
// blocks of 64 rows, the blocks of all heads in parallel; a single query
// (a decoder step) takes two matrix-vector products a head.
void attention(const float* q, int ldq, const float* k, const float* v, int ldkv, int n, int m,
               int dModel, int heads, int causalFrom, float* out);

// e^x for each element, accurate to a few units in the last place.
void expInPlace(float* x, size_t count);

}  // namespace tavrin::platform::whisper
