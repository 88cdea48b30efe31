// The CPU one decode of the Whisper engine costs, in its parts: the front
// end and the encoder of an unpadded window of 5, 10, 20 and 30 s and of a
// padded one, the window's cross-attention keys and values, the prompt and
// prefix in one pass, and each generated token (on a short and a long
// window), all on the CPUs this process may use. Figures are the median of
// the repeats, in ms of CPU (user + system, every thread). Run it pinned:
//   taskset -c 0,1 build/bench/dictate/dictate-cost MODEL_FOLDER [REPEATS]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/whisper/decode_rules.hpp"
#include "platform/whisper/kernels.hpp"
#include "platform/whisper/model.hpp"

using namespace tavrin::platform::whisper;

namespace {

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The median CPU of `repeats` runs of `work`, after one unmeasured run
// (pages the weights in and starts the threads).
double medianCpu(int repeats, const std::function<void()>& work) {
  work();
  std::vector<double> costs;
  for (int r = 0; r < repeats; ++r) {
    const double start = cpuMs();
    work();
    costs.push_back(cpuMs() - start);
  }
  std::sort(costs.begin(), costs.end());
  return costs[costs.size() / 2];
}

// Encoder cost does not depend on what the audio says; decoder cost per
// token barely does.
std::vector<float> noise(size_t samples) {
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> x(samples);
  for (float& v : x)
    v = normal(random);
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER [REPEATS]\n", argv[0]);
    return 2;
  }
  // The kernels and thread policy of the worker, not of this shell.
  execWithComputeEnvironment(argv);
  const int repeats = argc == 3 ? std::max(1, std::atoi(argv[2])) : 5;
  auto loaded = Model::load(argv[1], affinityCpus());
  if (auto* error = std::get_if<std::string>(&loaded)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  const Model& model = *std::get<std::unique_ptr<Model>>(loaded);
  const ModelConfig& c = model.config();
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  std::printf("model %s, %d threads, OpenBLAS core %s, median of %d, ms of CPU\n", argv[1],
              affinityCpus(), core != nullptr ? core : "(its own choice)", repeats);

  for (const int seconds : {5, 10, 20, 30}) {
    const std::vector<float> audio = noise(static_cast<size_t>(seconds) * kSampleRate);
    int frames = 0;
    const double mel =
        medianCpu(repeats, [&] { (void)logMel(audio, model.melFilters(), &frames); });
    const double encode = medianCpu(repeats, [&] { (void)model.encode(audio); });
    const auto encoded = model.encode(audio);
    const double cross = medianCpu(repeats, [&] { (void)model.startDecoding(encoded); });
    std::printf(
        "window %2d s: front end %6.1f, encoder (front end included) %7.1f, "
        "cross keys/values %6.1f\n",
        seconds, mel, encode, cross);
  }
  const std::vector<float> short5 = noise(static_cast<size_t>(5) * kSampleRate);
  std::printf("padded 30 s window (5 s of audio): encoder %7.1f\n",
              medianCpu(repeats, [&] { (void)model.encode(short5, true); }));

  // A prompt of fixed text and a forced prefix, as the stream gives them:
  // some 60 tokens in all.
  const int startOfPrev = model.tokenizer().special("<|startofprev|>").value_or(-1);
  std::vector<int> head;
  if (startOfPrev >= 0)
    head.push_back(startOfPrev);
  for (int i = 0; i < 40; ++i)
    head.push_back(400 + i);
  head.push_back(c.decoderStartTokenId);
  const int start = static_cast<int>(head.size()) - 1;
  for (int i = 0; i < 20; ++i)
    head.push_back(500 + i);
  // decode() asks for the logits after the start (no speech) and after the
  // last token.
  const int rows[] = {start, static_cast<int>(head.size()) - 1};
  constexpr int kTokens = 64;
  for (const int seconds : {10, 20, 30}) {
    const auto encoded = model.encode(noise(static_cast<size_t>(seconds) * kSampleRate));
    const double batched = medianCpu(repeats, [&] {
      DecoderState state = model.startDecoding(encoded);
      (void)state.feedAt(head, rows);
    });
    const double cross = medianCpu(repeats, [&] { (void)model.startDecoding(encoded); });
    // Each token on top of the prompt and prefix, as generation runs.
    DecoderState state = model.startDecoding(encoded);
    (void)state.feed(head);
    const int from = state.length();
    const double perToken = medianCpu(repeats,
                                      [&] {
                                        state.truncate(from);
                                        for (int i = 0; i < kTokens; ++i) {
                                          const int token[] = {600 + i};
                                          (void)state.feed(token);
                                        }
                                      }) /
                            kTokens;
    std::printf(
        "window %2d s: prompt + prefix of %zu tokens in one pass %6.1f, "
        "each generated token %6.2f\n",
        seconds, head.size(), batched - cross, perToken);
  }

  // The rules of one greedy step, on logits of the real vocabulary.
  std::vector<float> logits = noise(static_cast<size_t>(c.vocabSize));
  const int begin = model.tokenizer().timestampBegin();
  std::vector<int> seq = {begin, 400, 401};
  const double rules = medianCpu(repeats,
                                 [&] {
                                   for (int i = 0; i < 100; ++i) {
                                     std::vector<float> scores = logits;
                                     applyTimestampRules(scores, seq, c.eosTokenId, begin, 1000);
                                   }
                                 }) /
                       100;
  std::printf("timestamp rules of one step %6.3f\n", rules);
  return 0;
}
