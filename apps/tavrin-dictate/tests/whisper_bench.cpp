// Times the Whisper network of a model folder: the encoder on 5, 10 and
// 30 s of audio (unpadded) and the decoder per token, on the CPUs this
// process may use. Not a test: run it pinned, e.g.
//   taskset -c 0,1 whisper-bench /work/models/whisper-tiny.en
// With --decode FILE.wav it prints the greedy transcript of the file instead.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/whisper/model.hpp"
#include "speech_samples.hpp"

using namespace tavrin::platform::whisper;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<float> speechLike(size_t samples) {
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> x(samples);
  for (float& v : x)
    v = normal(random);
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER [--decode FILE.wav]\n", argv[0]);
    return 2;
  }
  const double loadStart = now();
  auto loaded = Model::load(argv[1], affinityCpus());
  if (auto* error = std::get_if<std::string>(&loaded)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  const Model& model = *std::get<std::unique_ptr<Model>>(loaded);
  std::printf("model %s, %d threads, loaded in %.0f ms\n", argv[1], affinityCpus(),
              (now() - loadStart) * 1e3);
  if (argc >= 4 && std::string(argv[2]) == "--decode") {
    const std::string data = tavrin::test::wavData(argv[3]);
    std::vector<float> audio(data.size() / 2);
    for (size_t i = 0; i < audio.size(); ++i)
      audio[i] =
          static_cast<float>(static_cast<int16_t>(static_cast<uint8_t>(data[2 * i]) |
                                                  static_cast<uint8_t>(data[2 * i + 1]) << 8)) /
          32768.0f;
    for (const int mode : {0, 1, 2, 3}) {
      DecodeOptions options;
      options.timestamps = (mode & 1) != 0;
      const bool padded = (mode & 2) != 0;
      const double start = now();
      const DecodeResult result = decode(model, model.encode(audio, padded), options);
      std::printf("%s%s: %.0f ms, eot %d, loop %d, no-speech %.3f, logprob %.3f:",
                  padded ? "padded" : "unpadded", options.timestamps ? ", timestamps" : "",
                  (now() - start) * 1e3, result.endedWithEot, result.loopStopped,
                  result.noSpeechProbability, result.averageLogprob);
      for (const int t : result.tokens)
        std::printf(" %d", t);
      std::printf("\n  %s\n", model.tokenizer().decode(result.tokens).c_str());
    }
    return 0;
  }
  constexpr int kRepeats = 3;
  for (const int seconds : {5, 10, 30}) {
    const std::vector<float> audio = speechLike(static_cast<size_t>(seconds) * kSampleRate);
    (void)model.encode(audio);  // warm: page in the weights, start the threads
    double best = 1e9, cpu = 0;
    for (int r = 0; r < kRepeats; ++r) {
      const double start = now(), cpuStart = cpuSeconds();
      (void)model.encode(audio);
      best = std::min(best, now() - start);
      cpu += (cpuSeconds() - cpuStart) / kRepeats;
    }
    std::printf("encoder %2d s: %7.1f ms (best of %d), %7.1f ms CPU\n", seconds, best * 1e3,
                kRepeats, cpu * 1e3);
  }
  for (const int seconds : {5, 30}) {
    const auto encoded = model.encode(speechLike(static_cast<size_t>(seconds) * kSampleRate));
    DecoderState state = model.startDecoding(encoded);
    const int start[] = {model.config().decoderStartTokenId};
    (void)state.feed(start);
    constexpr int kTokens = 100;
    const double t0 = now(), cpu0 = cpuSeconds();
    for (int i = 0; i < kTokens; ++i) {
      const int token[] = {400 + i};
      (void)state.feed(token);
    }
    const double wall = (now() - t0) / kTokens, cpu = (cpuSeconds() - cpu0) / kTokens;
    std::printf("decoder on %2d s: %6.2f ms/token, %6.2f ms CPU/token\n", seconds, wall * 1e3,
                cpu * 1e3);
    DecoderState prefill = model.startDecoding(encoded);
    std::vector<int> tokens(64, 400);
    const double p0 = now();
    (void)prefill.feed(tokens);
    std::printf("prefill of 64 tokens on %2d s: %6.1f ms\n", seconds, (now() - p0) * 1e3);
  }
  return 0;
}
