// The Whisper network: the front end on synthetic signals against a plain
// reference, the kernels against naive loops, and the real model on speech.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/regular_file.hpp"
#include "platform/whisper/decode_rules.hpp"
#include "platform/whisper/kernels.hpp"
#include "platform/whisper/model.hpp"
#include "speech_samples.hpp"
#include "whisper_test_model.hpp"

namespace tavrin::platform::whisper {
namespace {

// A real transform of 400 samples has 400 / 2 + 1 = 201 distinct bins, spaced 16000 / 400 = 40 Hz
// apart: bin 25 is 1000 Hz and bin 200 is 8000 Hz.
constexpr int kBins = 201;

// Slaney-style mel filters of 80 bands over 0 to 8 kHz, area-normalised,
// from the formula (not the model's file).
MelFilters slaneyFilters(int mels = 80) {
  // The scale is linear below 1000 Hz and logarithmic above, and the two branches meet: 1000 * 3 /
  // 200 = 15, the constant the upper branch starts from. 6400 Hz gives 15 + 27 = 42.
  const auto toMel = [](double hz) {
    return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) * 27 / std::log(6.4);
  };
  // Exact inverse of toMel, switching at the same point (15 mel is 1000 Hz). A change to one of
  // the two must be mirrored in the other, or the band edges shift.
  const auto toHz = [](double mel) {
    return mel < 15 ? mel * 200 / 3 : 1000 * std::exp((mel - 15) * std::log(6.4) / 27);
  };
  // Neighbouring triangles share edges: band m rises from edge m, peaks at m + 1 and falls to zero
  // at m + 2. So 80 bands need 82 edges, equally spaced in mel, the last one at 8000 Hz.
  std::vector<double> edges(static_cast<size_t>(mels) + 2);
  for (size_t i = 0; i < edges.size(); ++i)
    edges[i] = toHz(toMel(8000.0) * static_cast<double>(i) / static_cast<double>(mels + 1));
  MelFilters filters{mels, kBins, std::vector<float>(static_cast<size_t>(mels) * kBins)};
  for (int m = 0; m < mels; ++m) {
    const double lo = edges[static_cast<size_t>(m)], mid = edges[static_cast<size_t>(m) + 1],
                 hi = edges[static_cast<size_t>(m) + 2];
    for (int k = 0; k < kBins; ++k) {
      const double f = k * 16000.0 / 400;
      // The smaller of the rising and the falling line is the triangle; outside lo to hi one of
      // them is negative and the max turns that into zero.
      const double w = std::max(0.0, std::min((f - lo) / (mid - lo), (hi - f) / (hi - mid)));
      // A triangle with base hi - lo and height 2 / (hi - lo) has area 1 in Hz, so wide high bands
      // do not outweigh narrow low ones. Weights are stored band by band, kBins to a row.
      filters.weights[static_cast<size_t>(m) * kBins + static_cast<size_t>(k)] =
          static_cast<float>(w * 2 / (hi - lo));
    }
  }
  return filters;
}

// The front end written out plainly in double: reflect-padded frames, a
// direct DFT, the filters, log10, the clamp and the scaling.
std::vector<double> referenceLogMel(const std::vector<float>& x, const MelFilters& filters) {
  // Signed, because the sample index j below goes negative in the first frames. One reflection
  // must bring each index back inside, which needs at least 201 samples: j = -200 becomes 200.
  const long n = static_cast<long>(x.size());
  // Whole hops only: 3200 samples give 20 frames, and a remainder shorter than 160 adds none.
  const long frames = n / 160;
  std::vector<double> mel(static_cast<size_t>(filters.mels * frames));
  for (long f = 0; f < frames; ++f) {
    std::vector<double> power(kBins);
    for (int k = 0; k < kBins; ++k) {
      std::complex<double> sum = 0;
      for (int i = 0; i < 400; ++i) {
        // Frame f is centred on sample f * 160, with 200 samples before it. Frame 0 starts at -200
        // and frame 1 at -40; from frame 2 on, starting at 120, the left end is inside the signal.
        long j = f * 160 - 200 + i;
        if (j < 0)
          j = -j;
        // Mirrors about the last sample without repeating it. With 3200 samples the last frame
        // ends at 3040 + 199 = 3239, which reads sample 2 * 3199 - 3239 = 3159.
        if (j >= n)
          j = 2 * (n - 1) - j;
        // The periodic Hann window: it divides by 400, not 399, so it is 0 at i = 0, 1 at i = 200,
        // and does not return to 0 at i = 399.
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / 400);
        sum += window * x[static_cast<size_t>(j)] *
               std::polar(1.0, -2 * std::numbers::pi * k * i / 400);
      }
      // std::norm is the squared magnitude, so the filters weigh power and not amplitude.
      power[static_cast<size_t>(k)] = std::norm(sum);
    }
    for (int m = 0; m < filters.mels; ++m) {
      double e = 0;
      for (int k = 0; k < kBins; ++k)
        e += filters.weights[static_cast<size_t>(m * kBins + k)] * power[static_cast<size_t>(k)];
      // The floor of 1e-10 keeps log10 defined for silence and makes -10 the lowest value. The
      // layout is band by band, with the frames of one band next to each other.
      mel[static_cast<size_t>(m * frames + f)] = std::log10(std::max(e, 1e-10));
    }
  }
  // The clamp is relative to the loudest value of the whole signal, so it has to wait until every
  // frame is computed. With a top of 0, values below -8 rise to -8, and the scaling maps 0 to 1
  // and -8 to -1.
  const double top = *std::max_element(mel.begin(), mel.end());
  for (double& v : mel)
    v = (std::max(v, top - 8) + 4) / 4;
  return mel;
}

// A sine at 16 kHz sampling that starts at phase zero. The amplitude stays below 1, the full scale
// that clip() also uses for recorded audio.
std::vector<float> tone(double hz, size_t samples, double amplitude = 0.5) {
  std::vector<float> x(samples);
  for (size_t i = 0; i < samples; ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 16000));
  return x;
}

// Uniform values from a fixed seed, so a failure repeats with the same numbers. Calls in one test
// pass different seeds, because equal seeds would make inputs such as queries and keys copies of
// each other.
std::vector<float> noise(size_t count, unsigned seed, float scale = 1.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> x(count);
  for (float& v : x)
    v = uniform(random);
  return x;
}

TEST(WhisperFrontEnd, MatchesAPlainComputationWithReflectedEnds) {
  const MelFilters filters = slaneyFilters();
  // 1000 samples: 6 frames, the first two and the last three reach into the
  // reflected padding; the 1000 % 160 samples after the last hop are seen
  // only by it.
  for (const size_t count : {size_t{1000}, size_t{3200}}) {
    const std::vector<float> x = noise(count, 7);
    int frames = 0;
    const std::vector<float> mel = logMel(x, filters, &frames);
    const std::vector<double> expected = referenceLogMel(x, filters);
    // Asserted rather than expected, as are the sizes below: the loop indexes both arrays with one
    // counter and must not run if they differ.
    ASSERT_EQ(frames, static_cast<int>(count / 160));
    ASSERT_EQ(mel.size(), expected.size());
    for (size_t i = 0; i < mel.size(); ++i)
      ASSERT_NEAR(mel[i], expected[i], 2e-4) << "value " << i << " of " << count;
  }
}

TEST(WhisperFrontEnd, FrameCountIsSamplesOverTheHopUpToThirtySeconds) {
  const MelFilters filters = slaneyFilters();
  // The cases sit on the edges: 159 samples fall one short of a hop, 199 and 201 lie either side
  // of the half window of 200, and 480000 / 160 = 3000 is the thirty-second limit, which a further
  // second does not raise.
  const struct {
    size_t samples;
    int frames;
  } cases[] = {{0, 0},   {159, 0},     {160, 1},     {199, 1},       {201, 1},
               {400, 2}, {16000, 100}, {16159, 100}, {480000, 3000}, {480000 + 16000, 3000}};
  for (const auto& c : cases) {
    const std::vector<float> x = noise(c.samples, 3, 0.1f);
    // Starts at -1 so that the empty input has to write its 0; a count left untouched would show.
    int frames = -1;
    const std::vector<float> mel = logMel(x, filters, &frames);
    EXPECT_EQ(frames, c.frames) << c.samples << " samples";
    EXPECT_EQ(mel.size(), static_cast<size_t>(c.frames) * 80) << c.samples << " samples";
    for (const float v : mel)
      ASSERT_TRUE(std::isfinite(v)) << c.samples << " samples";
  }
}

TEST(WhisperFrontEnd, SilenceIsTheFloorAndAToneLandsInItsBand) {
  const MelFilters filters = slaneyFilters();
  int frames = 0;
  // All-zero samples reach the 1e-10 floor in each band, so every value is -10 before scaling. The
  // top is -10 as well, the clamp at -18 changes nothing, and the result is -1.5.
  const std::vector<float> silent = logMel(std::vector<float>(8000), filters, &frames);
  ASSERT_EQ(frames, 50);
  for (const float v : silent)
    ASSERT_FLOAT_EQ(v, (-10.0f + 4) / 4);

  // Multiples of the 40 Hz bin spacing put each tone exactly on a bin: 440 Hz is bin 11, 1000 Hz
  // is bin 25 and 3000 Hz is bin 75.
  for (const double hz : {440.0, 1000.0, 3000.0}) {
    const std::vector<float> mel = logMel(tone(hz, 16000), filters, &frames);
    ASSERT_EQ(frames, 100);
    // The band whose filter weighs the tone's bin the most.
    const int bin = static_cast<int>(std::lround(hz / 40));
    int band = 0;
    for (int m = 1; m < 80; ++m)
      if (filters.weights[static_cast<size_t>(m * kBins + bin)] >
          filters.weights[static_cast<size_t>(band * kBins + bin)])
        band = m;
    int loudest = 0;
    // A frame in the middle of the second: it covers samples 7800 to 8199, well clear of the
    // reflected ends, where a tone's phase is broken.
    const int frame = 50;
    for (int m = 1; m < 80; ++m)
      if (mel[static_cast<size_t>(m * frames + frame)] >
          mel[static_cast<size_t>(loudest * frames + frame)])
        loudest = m;
    EXPECT_EQ(loudest, band) << hz << " Hz";
    // The top of the dynamic range (the tone's phase moves it a little from
    // frame to frame); the far bands sit at the clamp, 8 below it.
    const float top = *std::max_element(mel.begin(), mel.end());
    EXPECT_NEAR(mel[static_cast<size_t>(loudest * frames + frame)], top, 1e-3) << hz << " Hz";
    // The clamp of 8 in log10 units is 8 / 4 = 2 after scaling. Band 79, the highest, lies far
    // above the three tones.
    EXPECT_FLOAT_EQ(mel[static_cast<size_t>(79 * frames + frame)], top - 2.0f) << hz << " Hz";
  }
}

// The extra text goes after the standard keys and must begin with a comma. That lets a case repeat
// a key with another value: an n_fft of 512 follows the 400 already there.
std::string preprocessorText(const std::string& filters, const std::string& extra = "") {
  return "{\"feature_size\": 2, \"n_fft\": 400, \"hop_length\": 160, \"sampling_rate\": 16000" +
         extra + ", \"mel_filters\": " + filters + "}";
}

// Builds the text of a JSON array of equal rows. The cell is pasted in as raw text, not as a
// number, so a case can put in a quoted string or a literal too large for a double.
std::string rows(int count, const std::string& cell, int length = kBins) {
  std::string row = "[";
  for (int i = 0; i < length; ++i)
    row += (i ? "," : "") + cell;
  row += "]";
  std::string out = "[";
  for (int i = 0; i < count; ++i)
    out += (i ? "," : "") + row;
  return out + "]";
}

TEST(WhisperFrontEnd, FilterBankIsCheckedBeforeUse) {
  auto good = parseMelFilters(preprocessorText(rows(2, "0.25")));
  // The streamed std::get runs only when the assertion fails, when the variant holds the error
  // text; on success it is not evaluated and cannot throw.
  ASSERT_TRUE(std::holds_alternative<MelFilters>(good)) << std::get<std::string>(good);
  EXPECT_EQ(std::get<MelFilters>(good).mels, 2);
  EXPECT_EQ(std::get<MelFilters>(good).weights.size(), size_t{2 * kBins});
  // Index kBins + 3 lies in the second row, so this also shows that rows follow each other without
  // a gap. 0.25 is exact in binary, hence the exact comparison.
  EXPECT_EQ(std::get<MelFilters>(good).weights[kBins + 3], 0.25f);

  // Each entry spoils one thing in an otherwise plausible file: rows of 200 where 201 are needed,
  // three rows against a feature size of 2, or 1e999, which overflows a double. The parser must
  // answer with an error text, not with filters.
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"not JSON", "{"},
      {"not an object", "[1]"},
      {"no filters", "{\"feature_size\": 2}"},
      {"empty filters", preprocessorText("[]")},
      {"rows too short", preprocessorText(rows(2, "0.1", 200))},
      {"rows not arrays", preprocessorText("[1, 2]")},
      {"a negative weight", preprocessorText(rows(2, "-0.1"))},
      {"an infinite weight", preprocessorText(rows(2, "1e999"))},
      {"a string", preprocessorText(rows(2, "\"0.1\""))},
      {"count not the feature size", preprocessorText(rows(3, "0.1"))},
      {"another transform", preprocessorText(rows(2, "0.1"), ", \"n_fft\": 512")},
      {"another hop", preprocessorText(rows(2, "0.1"), ", \"hop_length\": 320")},
      {"feature size not a number", preprocessorText(rows(2, "0.1"), ", \"feature_size\": \"2\"")},
  };
  for (const auto& c : bad)
    EXPECT_TRUE(std::holds_alternative<std::string>(parseMelFilters(c.text))) << c.what;
}

// Naive references for the kernels.
std::vector<float> naiveAttention(const std::vector<float>& q, const std::vector<float>& k,
                                  const std::vector<float>& v, int n, int m, int d, int heads,
                                  int causalFrom) {
  // Each head works on its own slice of hd columns in every row: with d = 12 and 3 heads, head 1
  // uses columns 4 to 7 of queries, keys, values and output alike.
  const int hd = d / heads;
  std::vector<float> out(static_cast<size_t>(n * d));
  for (int h = 0; h < heads; ++h)
    for (int i = 0; i < n; ++i) {
      // causalFrom is the number of keys that come before the first query's own key. With n = 4, m
      // = 9 and causalFrom = 5, query 0 sees 6 keys and query 3 sees all 9. A negative value means
      // no mask.
      const int seen = causalFrom >= 0 ? std::min(m, causalFrom + i + 1) : m;
      std::vector<double> s(static_cast<size_t>(seen));
      // The largest score is subtracted before the exponential, so the biggest term is exp(0) = 1:
      // nothing overflows and the sum is at least 1. The softmax itself does not change by it.
      double top = -1e300;
      for (int j = 0; j < seen; ++j) {
        double dot = 0;
        for (int e = 0; e < hd; ++e)
          dot += double{q[static_cast<size_t>(i * d + h * hd + e)]} *
                 k[static_cast<size_t>(j * d + h * hd + e)];
        s[static_cast<size_t>(j)] = dot / std::sqrt(hd);
        top = std::max(top, s[static_cast<size_t>(j)]);
      }
      double sum = 0;
      // Turns each score into its weight in place and adds it up in the same step; the division by
      // the sum follows where the values are mixed.
      for (double& x : s)
        sum += (x = std::exp(x - top));
      for (int e = 0; e < hd; ++e) {
        double acc = 0;
        for (int j = 0; j < seen; ++j)
          acc += s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j * d + h * hd + e)];
        out[static_cast<size_t>(i * d + h * hd + e)] = static_cast<float>(acc);
      }
    }
  return out;
}

TEST(WhisperKernels, AttentionMatchesANaiveLoopWithAndWithoutTheCausalMask) {
  // Fixes the thread count, so that the parallel cases do not depend on how many processors the
  // machine has.
  setComputeThreads(2);
  // Small ones run head by head, large ones heads in parallel; queries go in
  // blocks of 64 rows, so some cases end a row past a block or see one key.
  const struct {
    int n, m, d, heads, causalFrom;
  } cases[] = {{1, 1, 8, 2, -1},     {3, 7, 12, 3, -1},   {1, 9, 16, 4, 8},
               {4, 9, 16, 4, 5},     {5, 5, 8, 1, 0},     {200, 150, 64, 4, -1},
               {130, 130, 32, 2, 0}, {65, 80, 16, 2, 15}, {129, 1, 16, 4, -1}};
  // Among the masked cases, one query with causalFrom 8 over 9 keys is a single decoding step
  // against a filled cache, 130 by 130 from 0 is a full triangle, and in 65 by 80 from 15 the last
  // query sees 15 + 64 + 1 = 80 keys.
  for (const auto& c : cases) {
    const std::vector<float> q = noise(static_cast<size_t>(c.n * c.d), 1, 2.0f);
    const std::vector<float> k = noise(static_cast<size_t>(c.m * c.d), 2, 2.0f);
    const std::vector<float> v = noise(static_cast<size_t>(c.m * c.d), 3);
    // Filled with 99 so that a row the kernel skips, or adds to instead of overwriting, is far
    // from the expected value.
    std::vector<float> out(static_cast<size_t>(c.n * c.d), 99.0f);
    attention(q.data(), c.d, k.data(), v.data(), c.d, c.n, c.m, c.d, c.heads, c.causalFrom,
              out.data());
    const std::vector<float> expected =
        naiveAttention(q, k, v, c.n, c.m, c.d, c.heads, c.causalFrom);
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], expected[i], 1e-5) << "n " << c.n << " m " << c.m << " at " << i;
  }
}

TEST(WhisperKernels, LinearNormGeluAndExpMatchNaiveLoops) {
  // One row and several are both tried, since a single row's product runs on its thread alone and
  // several rows may not.
  for (const int rows : {1, 5}) {
    const int in = 7, out = 3;
    const std::vector<float> w = noise(in * out, 4), b = noise(out, 5),
                             x = noise(static_cast<size_t>(rows * in), 6);
    for (const bool withBias : {true, false}) {
      std::vector<float> y(static_cast<size_t>(rows * out), 42.0f);
      // A null bias pointer means no bias is added. The weights are stored one output after
      // another, so output o reads the in values from o * in. The 42 already in y must be
      // overwritten.
      linear(x.data(), rows, Linear{w.data(), withBias ? b.data() : nullptr, out, in}, y.data());
      for (int r = 0; r < rows; ++r)
        for (int o = 0; o < out; ++o) {
          double e = withBias ? b[static_cast<size_t>(o)] : 0;
          for (int i = 0; i < in; ++i)
            e += double{x[static_cast<size_t>(r * in + i)]} * w[static_cast<size_t>(o * in + i)];
          EXPECT_NEAR(y[static_cast<size_t>(r * out + o)], e, 1e-5) << rows << " rows";
        }
    }
  }

  const std::vector<float> scale = noise(6, 8), shift = noise(6, 9);
  // The noise reaches 30 so that mean and variance are far from 0 and 1, and a normalisation left
  // out would be visible.
  std::vector<float> x = noise(12, 10, 30.0f);
  const std::vector<float> before = x;
  // Input and output are the same array, so this also covers working in place; the copy in before
  // is what the expected values are computed from.
  layerNorm(x.data(), 2, Norm{scale.data(), shift.data(), 6}, x.data());
  for (int r = 0; r < 2; ++r) {
    // The variance divides by the count of 6, not by 5, and the 1e-5 is added under the root,
    // which keeps a constant row from dividing by zero.
    double mean = 0, var = 0;
    for (int i = 0; i < 6; ++i)
      mean += before[static_cast<size_t>(r * 6 + i)] / 6.0;
    for (int i = 0; i < 6; ++i)
      var += std::pow(before[static_cast<size_t>(r * 6 + i)] - mean, 2) / 6.0;
    for (int i = 0; i < 6; ++i)
      EXPECT_NEAR(x[static_cast<size_t>(r * 6 + i)],
                  (before[static_cast<size_t>(r * 6 + i)] - mean) / std::sqrt(var + 1e-5) *
                          scale[static_cast<size_t>(i)] +
                      shift[static_cast<size_t>(i)],
                  1e-5);
  }

  std::vector<float> g;
  // A step of 0.125 is exact in binary, so the sum never drifts and the loop does reach 9: 145
  // values, zero among them.
  for (float v = -9; v <= 9; v += 0.125f)
    g.push_back(v);
  std::vector<float> e = g;
  // Both kernels overwrite their argument, so the inputs are copied first for computing the
  // expected values afterwards.
  const std::vector<float> input = g;
  gelu(g.data(), g.size());
  for (float& v : e)
    v = v * 8;  // -72 .. 72: the range of scaled scores
  const std::vector<float> exponents = e;
  expInPlace(e.data(), e.size());
  for (size_t i = 0; i < g.size(); ++i) {
    const double x0 = input[i];
    // The expected value is the exact form with erf, not the tanh approximation. The tolerance is
    // absolute because the function goes to 0 for large negative inputs, where a ratio would mean
    // little.
    EXPECT_NEAR(g[i], 0.5 * x0 * (1 + std::erf(x0 / std::sqrt(2.0))), 2e-6) << x0;
    const double want = std::exp(double{exponents[i]});
    // Compared as a ratio: from exp(-72) to exp(72) the results span some 62 powers of ten, and no
    // single absolute tolerance would fit both ends.
    EXPECT_NEAR(e[i] / want, 1.0, 1e-6) << exponents[i];
  }
}

// A single row's product runs on its thread alone and leaves the thread
// count as it was: the encoder's products after it run in parallel again.
TEST(WhisperKernels, SerialProductsRestoreTheThreadCount) {
  setComputeThreads(2);
  ASSERT_EQ(omp_get_max_threads(), 2);
  {
    // The guard lowers the count for its scope and puts it back when destroyed, so the checks
    // inside and after the braces must stay on their own sides.
    const SerialProducts serial;
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), 2);
  const std::vector<float> w = noise(12, 4), x = noise(4, 6);
  std::vector<float> y(3);
  // One row of 4 inputs to 3 outputs without a bias: the kind of product that goes serial by
  // itself. The count of 2 has to survive it.
  linear(x.data(), 1, Linear{w.data(), nullptr, 3, 4}, y.data());
  EXPECT_EQ(omp_get_max_threads(), 2);
  // The thread count outlives this test, so it goes back to the available processors for the tests
  // that run later in the same process.
  setComputeThreads(affinityCpus());
}

TEST(WhisperKernels, SoftmaxRowsZeroWhatTheyDoNotSee) {
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // How many leading entries each row may see. A row that sees one gets weight 1 there whatever
  // its score, and a row that sees none becomes all zeros rather than a division by an empty sum.
  const int valid[] = {3, 1, 0};
  softmaxRows(x.data(), 3, 3, 3, valid);
  const double z = std::exp(1.0) + std::exp(2.0) + std::exp(3.0);
  const std::vector<double> expected = {
      std::exp(1.0) / z, std::exp(2.0) / z, std::exp(3.0) / z, 1, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(x[i], expected[i], 1e-6) << i;
}

// A vocabulary made by hand: text 0 to 9, <|endoftext|> 10, other special
// tokens 11 to 14, timestamps from 15 (0.00 s) to 115 (2.00 s).
constexpr int kEot = 10, kStamp = 15, kVocab = 116;
// Timestamp steps are 0.02 s each: ts(50) is token 65 and means 1.00 s. Steps 0 to 100 are inside
// the vocabulary.
constexpr int ts(int step) {
  return kStamp + step;
}

// What the rules leave open for the next token, in steps rather than token ids. Just the lowest
// and the highest open step are kept, so a gap between them would not show here.
struct Allowed {
  bool text, eot;
  int firstStamp, lastStamp;  // -1, -1: none
};

// Gives every timestamp the score 0 and the text tokens and the end token textScore, applies the
// rules, and reads off what is still open. The choice of textScore thus decides whether the
// timestamps together outweigh the text.
Allowed allowedAfter(const std::vector<int>& seq, int positions, float textScore) {
  std::vector<float> scores(kVocab, 0.0f);
  std::fill(scores.begin(), scores.begin() + kEot + 1, textScore);
  applyTimestampRules(scores, seq, kEot, kStamp, positions);
  // A token is closed when the rules have made its score infinite; those still open keep a finite
  // one.
  const auto open = [&](int t) { return std::isfinite(scores[static_cast<size_t>(t)]); };
  // The text flag starts true and turns false as soon as one of the ten text tokens is closed, so
  // true means that all of them are open.
  Allowed a{true, open(kEot), -1, -1};
  for (int t = 0; t < kEot; ++t)
    a.text = a.text && open(t);
  for (int t = kStamp; t < kVocab; ++t)
    if (open(t)) {
      if (a.firstStamp < 0)
        a.firstStamp = t - kStamp;
      a.lastStamp = t - kStamp;
    }
  return a;
}

// The window is given in positions, and one position is one timestamp step. A closing may equal
// the end of the window but an opening must lie before it: with 60 positions a segment may close
// at 60, while the next opens at 59 at the latest.
TEST(WhisperDecodeRules, TimestampsComeInIncreasingPairsWithinTheWindow) {
  const struct {
    const char* what;
    std::vector<int> seq;
    int positions;
    Allowed allowed;
  } cases[] = {
      {"the first opens within a second", {}, 60, {false, false, 0, 50}},
      {"the first opens before the end", {}, 20, {false, false, 0, 19}},
      {"text follows an opening", {ts(5)}, 60, {true, true, -1, -1}},
      {"an open segment closes after it opened", {ts(5), 3}, 60, {true, true, 6, 60}},
      {"a closing is followed by an opening at or after it, or the end",
       {ts(5), 3, ts(9)},
       60,
       {false, true, 9, 59}},
      {"text follows a closing and opening pair",
       {ts(5), 3, ts(9), ts(9)},
       60,
       {true, true, -1, -1}},
      {"nothing opens at the end of the window", {ts(5), 3, ts(60)}, 60, {false, true, -1, -1}},
      {"a text prefix leaves the next timestamp free", {3, 4}, 60, {true, true, 0, 60}},
      {"never past the window", {ts(0), 3, ts(7), ts(8), 4}, 30, {true, true, 9, 30}},
  };
  for (const auto& c : cases) {
    // With 10 for the text, even all 101 timestamps at 0 together weigh only ln 101, about 4.6.
    // The likelihood rule stays out of it and the pair rules alone decide these cases.
    const Allowed a = allowedAfter(c.seq, c.positions, 10.0f);
    EXPECT_EQ(a.text, c.allowed.text) << c.what;
    EXPECT_EQ(a.eot, c.allowed.eot) << c.what;
    EXPECT_EQ(a.firstStamp, c.allowed.firstStamp) << c.what;
    EXPECT_EQ(a.lastStamp, c.allowed.lastStamp) << c.what;
  }
  // Timestamps likelier together than the best text token: a timestamp.
  const Allowed likely = allowedAfter({ts(5), 3}, 60, 0.0f);
  // After step 5 and a text token, steps 6 to 60 are open. Those 55 scores of 0 weigh together ln
  // 55, about 4.0, which beats a text score of 0 but not the 5 tried below.
  EXPECT_FALSE(likely.text);
  EXPECT_FALSE(likely.eot);
  EXPECT_EQ(likely.firstStamp, 6);
  // Text likelier than all timestamps together keeps the text.
  EXPECT_TRUE(allowedAfter({ts(5), 3}, 60, 5.0f).text);
}

// The tokens in before are taken by value and extended, so they come first and the repeats always
// end the sequence, the place where a loop counts.
std::vector<int> repeated(std::vector<int> run, int copies, std::vector<int> before = {}) {
  for (int i = 0; i < copies; ++i)
    before.insert(before.end(), run.begin(), run.end());
  return before;
}

// Consecutive ids, all different, so a run built from them holds no shorter repeat that could be
// found instead.
std::vector<int> counting(int from, int count) {
  std::vector<int> run(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    run[static_cast<size_t>(i)] = from + i;
  return run;
}

TEST(WhisperDecodeRules, TheLoopGuardCutsRepeatsButNotPhrasesSaidTwice) {
  // The excess is what follows the first copy: 16 equal tokens leave 15 to cut, and six tokens
  // three times leave 18 - 6 = 12. The cases bracket the limits: 15 tokens in all are kept and 16
  // are cut, two copies of a sentence are kept and three are cut, and a run of 65 is not looked
  // for.
  const struct {
    const char* what;
    std::vector<int> text;
    size_t excess;
  } cases[] = {
      {"nothing", {}, 0},
      {"one token 15 times", repeated({1}, 15), 0},
      {"one token 16 times", repeated({1}, 16), 15},
      {"two tokens 8 times after others", repeated({1, 2}, 8, {7, 8, 9}), 14},
      {"four tokens 4 times", repeated(counting(1, 4), 4), 12},
      {"five tokens 3 times: 15 in all", repeated(counting(1, 5), 3), 0},
      {"six tokens 3 times", repeated(counting(1, 6), 3), 12},
      {"a sentence said twice", repeated(counting(100, 20), 2), 0},
      {"a sentence said three times", repeated(counting(100, 20), 3), 40},
      {"a run longer than 64 tokens", repeated(counting(100, 65), 3), 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopExcess(c.text), c.excess) << c.what;
  // Twenty repeats would be cut at the end of the text, but one different token after them shows
  // that the loop was left, and nothing is cut.
  std::vector<int> notAtEnd = repeated({1}, 20);
  notAtEnd.push_back(2);
  EXPECT_EQ(loopExcess(notAtEnd), 0u);
}

TEST(WhisperDecodeRules, SegmentsComeFromTheTimestampPairs) {
  // Steps 0 and 10 enclose tokens 1 and 2, so they give 0.00 to 0.20 s; the second 10 opens the
  // next segment, which 20 closes. Step 25 opens a third that nothing closes, and the last
  // argument, the window's end in seconds, closes it.
  const auto segments =
      segmentsOf({ts(0), 1, 2, ts(10), ts(10), 3, ts(20), ts(25), 4}, kStamp, 1.0);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_DOUBLE_EQ(segments[0].start, 0.0);
  EXPECT_DOUBLE_EQ(segments[0].end, 0.2);
  EXPECT_EQ(segments[0].tokens, (std::vector<int>{1, 2}));
  EXPECT_DOUBLE_EQ(segments[1].start, 0.2);
  EXPECT_DOUBLE_EQ(segments[1].end, 0.4);
  EXPECT_EQ(segments[1].tokens, (std::vector<int>{3}));
  // Left open: it runs to the end of the window.
  EXPECT_DOUBLE_EQ(segments[2].start, 0.5);
  EXPECT_DOUBLE_EQ(segments[2].end, 1.0);
  // Text before any timestamp starts at 0; a trailing opening holds nothing.
  const auto early = segmentsOf({1, ts(10), ts(12)}, kStamp, 1.0);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_DOUBLE_EQ(early[0].start, 0.0);
  EXPECT_DOUBLE_EQ(early[0].end, 0.2);
}

// The real model: the test model (tiny.en).
class WhisperModel : public testing::Test {
 protected:
  // Loads the model once for the whole suite. A failure is not reported here: model_ stays null
  // and reason_ holds the cause, which SetUp turns into a skip or a failure for each test.
  static void SetUpTestSuite() {
    const std::optional<std::string> folder = test::whisperTestModel(&reason_);
    if (!folder)
      return;
    auto loaded = Model::load(*folder, affinityCpus());
    if (auto* error = std::get_if<std::string>(&loaded)) {
      reason_ = *error;
      return;
    }
    // Ownership leaves the unique_ptr for a plain static pointer; TearDownTestSuite deletes it.
    model_ = std::move(std::get<std::unique_ptr<Model>>(loaded)).release();
    folder_ = *folder;
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }
  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may use
  // model_ without checking it for null.
  void SetUp() override {
    if (model_ != nullptr)
      return;
    if (test::whisperTestModelRequired())
      FAIL() << "no Whisper test model, and CI=true requires it: " << reason_;
    GTEST_SKIP() << "no Whisper test model: " << reason_;
  }

  // Reads a clip as samples from -1 up to just below 1, from 16-bit little-endian data. The casts
  // to uint8_t stop a negative char from spreading its sign into the high byte: the bytes 0x00
  // 0x80 form 0x8000, which is -32768 as int16_t and -1.0 after the division.
  static std::vector<float> clip(const std::string& id) {
    const char* folder = std::getenv("TAVRIN_TEST_LIBRIVOX");
    const std::string data = test::wavData(std::string(folder ? folder : "") + "/" + id + ".wav");
    std::vector<float> x(data.size() / 2);
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(static_cast<int16_t>(static_cast<uint8_t>(data[2 * i]) |
                                                     static_cast<uint8_t>(data[2 * i + 1]) << 8)) /
             32768.0f;
    return x;
  }
  static std::vector<test::Clip> clips() {
    const char* folder = std::getenv("TAVRIN_TEST_LIBRIVOX");
    // TAVRIN_TEST_CLIP_LIMIT can shorten the list for a quicker run; the min below keeps a limit
    // above the number of clips from adding empty entries.
    std::vector<test::Clip> all = test::clipsIn(folder ? folder : "");
    if (const char* limit = std::getenv("TAVRIN_TEST_CLIP_LIMIT"))
      all.resize(std::min(all.size(), static_cast<size_t>(std::atoi(limit))));
    return all;
  }
  static std::string text(const DecodeResult& result) {
    return model_->tokenizer().decode(result.tokens);
  }

  // Shared by all tests of the suite, since gtest makes a new fixture object for each test and the
  // model is loaded once.
  static inline Model* model_ = nullptr;
  static inline std::string reason_;
  static inline std::string folder_;
};

TEST_F(WhisperModel, FiltersOfTheModelFileAreTheSlaneyBank) {
  // The number of bands is taken from the file, so the comparison also fits a model that does not
  // have 80.
  const MelFilters& fromFile = model_->melFilters();
  const MelFilters computed = slaneyFilters(fromFile.mels);
  ASSERT_EQ(fromFile.weights.size(), computed.weights.size());
  for (size_t i = 0; i < computed.weights.size(); ++i)
    ASSERT_NEAR(fromFile.weights[i], computed.weights[i], 1e-6) << i;
}

TEST_F(WhisperModel, LibriVoxClipsAreTranscribedWithFewWordErrors) {
  size_t errors = 0, words = 0;
  for (const test::Clip& c : clips()) {
    const std::vector<float> audio = clip(c.id);
    ASSERT_FALSE(audio.empty()) << c.id;
    // Greedy, greedy with timestamps, a beam on the padded window, and a
    // beam on the unpadded one, which is not counted: ending at the cut, a
    // beam there tends to find the text said twice likelier.
    for (const int mode : {0, 1, 2, 3}) {
      DecodeOptions options;
      options.timestamps = mode == 1;
      // Modes 2 and 3 share a beam of 3 and differ in the padding of the encoder's window alone;
      // modes 0 and 1 are greedy and differ in the timestamps alone.
      options.beamSize = mode >= 2 ? 3 : 1;
      const bool padded = mode == 2;
      const DecodeResult result = decode(*model_, model_->encode(audio, padded), options);
      // A window cut at the end of speech may run on into a repeat, which
      // the loop guard cuts; the beam's answer is never one left unfinished.
      EXPECT_TRUE(result.endedWithEot || result.loopStopped) << c.id << " mode " << mode;
      const std::vector<std::string> reference = test::words(c.reference);
      const size_t e = test::editDistance(test::words(text(result)), reference);
      // Errors and words add up over modes 0 to 2, so each clip weighs three times and long clips
      // more than short ones. Mode 3 still has to meet the checks on ending, speech and
      // likelihood.
      if (mode < 3) {
        errors += e;
        words += reference.size();
      }
      EXPECT_LT(result.noSpeechProbability, 0.2) << c.id;
      EXPECT_LT(result.averageLogprob, 0.0) << c.id;
      EXPECT_GT(result.averageLogprob, -1.0) << c.id;
      std::printf("%s mode %d: %zu errors: %s\n", c.id.c_str(), mode, e, text(result).c_str());
    }
  }
  // Checked before the division below; without any clips the rate would be 0 / 0 instead of a
  // plain failure.
  ASSERT_GT(words, 0u);
  // A sanity gate: a broken network gives nonsense, not a few errors.
  EXPECT_LE(static_cast<double>(errors) / static_cast<double>(words), 0.2);
}

TEST_F(WhisperModel, TimestampsComeInIncreasingPairsInsideTheWindow) {
  const std::vector<float> audio = clip(clips().front().id);
  const auto encoded = model_->encode(audio);
  // Default options ask for timestamps, which the rest of this test depends on.
  const DecodeResult result = decode(*model_, encoded, DecodeOptions{});
  const int begin = model_->tokenizer().timestampBegin();
  std::vector<int> stamps;
  for (const int token : result.tokens)
    if (token >= begin)
      stamps.push_back(token - begin);
  ASSERT_GE(stamps.size(), 2u) << text(result);
  // The first opening must lie within a second: 50 steps of 0.02 s.
  EXPECT_LE(stamps.front(), 50);
  EXPECT_LE(stamps.back(), encoded->positions);
  // Opening, closing, then closing/opening pairs: never decreasing, and a
  // segment never empty.
  for (size_t i = 1; i < stamps.size(); ++i)
    EXPECT_LE(stamps[i - 1], stamps[i]);
  ASSERT_FALSE(result.segments.empty());
  // Start may equal the end before it, because a closing and the next opening can carry the same
  // step, but within a segment the start is strictly earlier.
  double last = 0;
  for (const DecodedSegment& s : result.segments) {
    EXPECT_LT(s.start, s.end);
    EXPECT_GE(s.start, last);
    EXPECT_FALSE(s.tokens.empty());
    last = s.end;
  }
  // The tokens of the segments are the text of the whole.
  std::vector<int> joined, textOnly;
  for (const DecodedSegment& s : result.segments)
    joined.insert(joined.end(), s.tokens.begin(), s.tokens.end());
  std::copy_if(result.tokens.begin(), result.tokens.end(), std::back_inserter(textOnly),
               [&](int t) { return t < begin; });
  // Comparing the sequences and not just their lengths also catches segments in the wrong order or
  // text lost between a closing and the next opening.
  EXPECT_EQ(joined, textOnly);
}

TEST_F(WhisperModel, SilenceIsLikelyNoSpeech) {
  // Three seconds of zeros, once as they are and once padded to the full window, must both count
  // as no speech.
  for (const bool pad : {false, true}) {
    const DecodeResult result =
        decode(*model_, model_->encode(std::vector<float>(3 * 16000), pad), DecodeOptions{});
    EXPECT_GT(result.noSpeechProbability, 0.5) << (pad ? "padded" : "unpadded");
  }
}

TEST_F(WhisperModel, PrefillGivesTheLogitsOfSingleStepsAndTruncateReproduces) {
  const auto encoded = model_->encode(clip(clips().front().id));
  const ModelConfig& c = model_->config();
  const std::vector<int> tokens = {
      c.decoderStartTokenId, *model_->tokenizer().special("<|notimestamps|>"), 679, 373, 407, 281};
  DecoderState whole = model_->startDecoding(encoded);
  // feed returns a view, so the logits are copied out before the state is fed again.
  const std::vector<float> prefilled = [&] {
    auto l = whole.feed(tokens);
    return std::vector<float>(l.begin(), l.end());
  }();
  ASSERT_EQ(prefilled.size(), static_cast<size_t>(c.vocabSize));
  EXPECT_EQ(whole.length(), 6);

  DecoderState stepped = model_->startDecoding(encoded);
  std::span<const float> last;
  // One token at a time through the cache. Each step replaces the view, and the comparison uses
  // the last one, which stands at the same position as the final row of the pass with all six
  // tokens.
  for (const int t : tokens)
    last = stepped.feed(std::span<const int>(&t, 1));
  ASSERT_EQ(last.size(), prefilled.size());
  for (size_t i = 0; i < prefilled.size(); ++i)
    ASSERT_NEAR(last[i], prefilled[i], 2e-3) << i;

  // A branch copied at 6 positions, truncated to 3 and fed the same tokens
  // again gives the same logits; the state it came from is untouched.
  DecoderState branch = whole;
  branch.truncate(3);
  EXPECT_EQ(branch.length(), 3);
  // The cut at 3 keeps the first three tokens, so feeding the remaining three brings the branch
  // back to 6 positions with the same contents.
  auto again = branch.feed(std::span<const int>(tokens).subspan(3));
  ASSERT_EQ(again.size(), prefilled.size());
  for (size_t i = 0; i < prefilled.size(); ++i)
    ASSERT_NEAR(again[i], prefilled[i], 2e-3) << i;
  // A different continuation of the branch changes the answer.
  branch.truncate(5);
  // Cutting at 5 drops the last token, 281, and 290 takes its place. The first five tokens are the
  // same, so a difference in the logits comes from the new token alone.
  const int other = 290;
  auto changed = branch.feed(std::span<const int>(&other, 1));
  EXPECT_GT(std::abs(changed[407] - prefilled[407]) + std::abs(changed[281] - prefilled[281]),
            1e-2);
  EXPECT_EQ(whole.length(), 6);
  // The original can still be continued after its copy was cut and fed twice, and counts on from 6
  // to 7 by its own length.
  auto more = whole.feed(std::span<const int>(&other, 1));
  ASSERT_FALSE(more.empty());
  EXPECT_EQ(whole.length(), 7);
}

// One pass with the logits of two rows gives those of the two passes it
// stands for: the start sequence, then the forced tokens after it.
TEST_F(WhisperModel, OnePassGivesTheLogitsOfEachRowAskedFor) {
  const auto encoded = model_->encode(clip(clips().front().id));
  const ModelConfig& c = model_->config();
  const int startOfPrev = *model_->tokenizer().special("<|startofprev|>");
  const std::vector<int> head = {startOfPrev, 679, 373, c.decoderStartTokenId};
  const std::vector<int> rest = {*model_->tokenizer().special("<|notimestamps|>"), 407, 281};
  const size_t vocab = static_cast<size_t>(c.vocabSize);
  DecoderState apart = model_->startDecoding(encoded);
  auto l = apart.feed(head);
  const std::vector<float> afterHead(l.begin(), l.end());
  l = apart.feed(rest);
  const std::vector<float> afterRest(l.begin(), l.end());

  std::vector<int> all = head;
  all.insert(all.end(), rest.begin(), rest.end());
  DecoderState together = model_->startDecoding(encoded);
  // The rows are indices into the seven tokens of this pass: 3 is the last of the four in head and
  // 6 the last of all, the two places where the separate feeds gave their logits.
  const int rows[] = {3, 6};
  const std::span<const float> both = together.feedAt(all, rows);
  ASSERT_EQ(both.size(), 2 * vocab);
  EXPECT_EQ(together.length(), 7);
  for (size_t i = 0; i < vocab; ++i) {
    ASSERT_NEAR(both[i], afterHead[i], 2e-3) << i;
    // The rows asked for lie one after the other in the result, so the second begins at vocab.
    ASSERT_NEAR(both[vocab + i], afterRest[i], 2e-3) << i;
  }
  // The next step goes on from the same cache either way.
  const int next = 290;
  // Equal logits alone would not show that the caches agree; one more token on both states does,
  // as it attends to everything fed before.
  l = apart.feed(std::span<const int>(&next, 1));
  const std::vector<float> apartNext(l.begin(), l.end());
  l = together.feed(std::span<const int>(&next, 1));
  ASSERT_EQ(l.size(), vocab);
  for (size_t i = 0; i < vocab; ++i)
    ASSERT_NEAR(l[i], apartNext[i], 2e-3) << i;

  DecoderState refused = model_->startDecoding(encoded);
  // With seven tokens the valid rows are 0 to 6. One bad row spoils the whole request, as in 0
  // with 7, and nothing is fed: the length stays 0, which also lets one state serve all four
  // cases.
  for (const std::vector<int>& bad : {std::vector<int>{}, {-1}, {7}, {0, 7}}) {
    EXPECT_TRUE(refused.feedAt(all, bad).empty()) << bad.size() << " rows";
    EXPECT_EQ(refused.length(), 0);
  }
}

// The smallest window (one hop: one position) decodes like any other, and
// the no-speech probability is that of the start sequence whether forced
// tokens follow it in the same pass, or none, or too many for the decoder.
TEST_F(WhisperModel, ShapeEdgesDecode) {
  // One frame and two frames both give a single position, since a position covers two frames, or
  // 320 samples.
  for (const size_t samples : {size_t{160}, size_t{320}}) {
    const auto tiny = model_->encode(std::vector<float>(samples, 0.01f));
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(tiny->positions, 1);
    for (const bool stamps : {false, true}) {
      DecodeOptions options;
      options.timestamps = stamps;
      options.maxTokens = 8;
      const DecodeResult result = decode(*model_, tiny, options);
      // The limit of 8 tokens holds the run short: on a window this small the text is arbitrary,
      // and only its bounds and a finite probability are checked.
      EXPECT_LE(result.tokens.size(), 8u);
      EXPECT_TRUE(std::isfinite(result.noSpeechProbability));
    }
  }

  const auto encoded = model_->encode(clip(clips().front().id));
  DecodeOptions bare;  // timestamps, no prefix: the start sequence alone
  const DecodeResult alone = decode(*model_, encoded, bare);
  ASSERT_FALSE(alone.tokens.empty());
  // Here the token for no timestamps and two prefix tokens follow the start sequence. The
  // probability must still be read after the start sequence and not after the last forced token.
  DecodeOptions forced;
  forced.timestamps = false;
  forced.prefix = {679, 373};
  const DecodeResult withRest = decode(*model_, encoded, forced);
  ASSERT_FALSE(withRest.tokens.empty());
  EXPECT_NEAR(withRest.noSpeechProbability, alone.noSpeechProbability, 1e-4);
  // A prefix as long as the decoder has positions leaves no room for the start sequence in front
  // of it. No tokens come back, yet the no-speech probability is still given.
  forced.prefix.assign(static_cast<size_t>(model_->config().maxTargetPositions), 679);
  const DecodeResult tooLong = decode(*model_, encoded, forced);
  EXPECT_TRUE(tooLong.tokens.empty());
  EXPECT_NEAR(tooLong.noSpeechProbability, alone.noSpeechProbability, 1e-4);
}

TEST_F(WhisperModel, FeedRefusesWhatTheDecoderCannotTake) {
  const auto encoded = model_->encode(std::vector<float>(16000));
  const ModelConfig& c = model_->config();
  DecoderState state = model_->startDecoding(encoded);
  // A refused feed takes nothing, not even the valid tokens ahead of a bad one: a start token
  // followed by -1 leaves the length at 0. Valid ids run from 0 to vocabSize - 1.
  const struct {
    const char* what;
    std::vector<int> tokens;
  } bad[] = {{"nothing", {}},
             {"a negative id", {c.decoderStartTokenId, -1}},
             {"an id past the vocabulary", {c.vocabSize}},
             {"more than the positions",
              std::vector<int>(static_cast<size_t>(c.maxTargetPositions) + 1, 1)}};
  for (const auto& b : bad) {
    EXPECT_TRUE(state.feed(b.tokens).empty()) << b.what;
    EXPECT_EQ(state.length(), 0) << b.what;
  }
  // Exactly the number of positions is accepted, one past the case refused above. After that the
  // state is full: one more token gives no logits and the length stays where it was.
  std::vector<int> full(static_cast<size_t>(c.maxTargetPositions), 1);
  full.front() = c.decoderStartTokenId;
  EXPECT_FALSE(state.feed(full).empty());
  const int one = 1;
  EXPECT_TRUE(state.feed(std::span<const int>(&one, 1)).empty());
  EXPECT_EQ(state.length(), c.maxTargetPositions);

  // No encoding at all: nothing to attend to, nothing fed.
  DecoderState none = model_->startDecoding(nullptr);
  EXPECT_TRUE(none.feed(std::span<const int>(&one, 1)).empty());
  // 100 samples are less than one hop of 160, so there is no frame to encode and the answer is
  // null; decode takes such a null encoding and returns no tokens.
  EXPECT_EQ(model_->encode(std::vector<float>(100)), nullptr);
  const DecodeResult empty = decode(*model_, nullptr, DecodeOptions{});
  EXPECT_TRUE(empty.tokens.empty());
}

TEST_F(WhisperModel, PaddedWindowAndForcedPrefixKeepTheText) {
  const test::Clip c = clips().front();
  const std::vector<float> audio = clip(c.id);
  DecodeOptions options;
  options.timestamps = false;
  const DecodeResult padded = decode(*model_, model_->encode(audio, true), options);
  const std::vector<std::string> reference = test::words(c.reference);
  // Integer division: a reference of 24 words allows 4 errors.
  EXPECT_LE(test::editDistance(test::words(text(padded)), reference), reference.size() / 5)
      << text(padded);
  // Padding fills the window to thirty seconds, 3000 frames, and two frames to a position make
  // 1500 whatever the clip's length.
  EXPECT_EQ(model_->encode(audio, true)->positions, 1500);

  // Forcing the first three tokens of the unforced answer gives the same
  // answer, the prefix included in the tokens.
  const DecodeResult free = decode(*model_, model_->encode(audio), options);
  // More than four tokens, so that something is left to decode after the three that are forced
  // below.
  ASSERT_GT(free.tokens.size(), 4u);
  options.prefix.assign(free.tokens.begin(), free.tokens.begin() + 3);
  const DecodeResult forced = decode(*model_, model_->encode(audio), options);
  EXPECT_EQ(forced.tokens, free.tokens);
  // A prompt is context, not output.
  options.prefix.clear();
  // The prefix is cleared first so that the prompt is the only thing that differs from the free
  // run.
  options.prompt = model_->tokenizer().encode(" Mr. John Dashwood.");
  const DecodeResult prompted = decode(*model_, model_->encode(audio), options);
  EXPECT_LE(test::editDistance(test::words(text(prompted)), reference), reference.size() / 5)
      << text(prompted);
}

TEST_F(WhisperModel, ALoadErrorNamesTheFile) {
  // Only the preprocessor file is missing from a folder of links.
  char pattern[] = "/tmp/whisper-model-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  // Links instead of copies, as the model's files can be large. Every file but the preprocessor's
  // is present, so the error has to name that one.
  for (const char* name : {"config.json", "generation_config.json", "model.safetensors",
                           "vocab.json", "merges.txt", "added_tokens.json", "tokenizer.json"})
    ASSERT_EQ(symlink((folder_ + "/" + name).c_str(), (folder + "/" + name).c_str()), 0);
  auto loaded = Model::load(folder, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
  EXPECT_NE(std::get<std::string>(loaded).find("preprocessor_config.json"), std::string::npos)
      << std::get<std::string>(loaded);
  // rm -r removes the links themselves and does not follow them, so the real model folder keeps
  // its files.
  ASSERT_EQ(std::system(("rm -r " + folder).c_str()), 0);
  // The load above was given one thread; the count goes back to the available processors for
  // whatever runs next.
  setComputeThreads(affinityCpus());
}

}  // namespace
}  // namespace tavrin::platform::whisper
