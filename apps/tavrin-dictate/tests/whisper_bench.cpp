// Prints the greedy transcript of a WAVE file by the Whisper network of a
// model folder, on the unpadded and the padded window, with and without
// timestamps, with the time each took. Not a test:
//   whisper-bench /work/models/whisper-tiny.en --decode FILE.wav
// (bench/dictate/cost.cpp measures the network's CPU.)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/whisper/model.hpp"
#include "speech_samples.hpp"

using namespace tavrin::platform::whisper;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--decode") {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER --decode FILE.wav\n", argv[0]);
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
