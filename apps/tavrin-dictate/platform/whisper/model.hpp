// The Whisper network: log-mel front end, encoder, and a decoder that keeps
// its keys and values between steps; and greedy decoding over it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/whisper/config.hpp"
#include "platform/whisper/tokenizer.hpp"
#include "platform/whisper/weights.hpp"

namespace tavrin::platform::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kHopSamples = 160;      // one mel frame, 10 ms
inline constexpr int kWindowSeconds = 30;    // the longest audio one pass sees
inline constexpr int kMaxWindowSamples = kWindowSeconds * kSampleRate;

// The log-mel spectrogram of `samples` (at most kMaxWindowSamples, floats in
// [-1, 1]) as the model was trained on it: [mels][frames], frames =
// samples / kHopSamples, normalised as for a 30 s window.
std::vector<float> logMel(std::span<const float> samples, int mels, int* frames);

// The encoder's output for one window: [positions][dModel], positions =
// frames / 2 (the unpadded window).
struct Encoded {
  std::vector<float> states;
  int positions = 0;
};

class Model;

// One decoding of one encoded window: the decoder's self-attention cache and
// the cross-attention keys and values of that window. Cheap to fork, so
// that a search can branch from an agreed prefix.
class DecoderState {
 public:
  // Runs the decoder over `tokens` (appended after those fed before, in one
  // pass) and returns the logits of the last position, [vocabSize].
  std::span<const float> feed(std::span<const int> tokens);
  int length() const { return length_; }
  // Drops every position from `length` on, so that a shared prefix is
  // reused and the rest decoded again.
  void truncate(int length);

 private:
  friend class Model;
  const Model* model_ = nullptr;
  std::shared_ptr<const Encoded> encoded_;
  std::vector<std::vector<float>> crossK_, crossV_;  // per layer
  std::vector<std::vector<float>> selfK_, selfV_;    // per layer, [maxTarget][dModel]
  std::vector<float> logits_;
  int length_ = 0;
};

class Model {
 public:
  // Loads config.json, generation_config.json, model.safetensors and the
  // tokenizer from `folder`, each checked before use. `threads` is the
  // number of BLAS threads (the process's CPU affinity, not the machine's
  // core count). An error description says which file is wrong and how.
  static std::variant<std::unique_ptr<Model>, std::string> load(const std::string& folder,
                                                                int threads);

  const ModelConfig& config() const { return config_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

  // The encoder over the samples' mel frames (at most 30 s).
  std::shared_ptr<const Encoded> encode(std::span<const float> samples) const;
  DecoderState startDecoding(std::shared_ptr<const Encoded> encoded) const;

 private:
  friend class DecoderState;
  Model(ModelConfig config, Tokenizer tokenizer, Weights weights)
      : config_(std::move(config)), tokenizer_(std::move(tokenizer)), weights_(std::move(weights)) {}
  ModelConfig config_;
  Tokenizer tokenizer_;
  Weights weights_;
};

// What greedy (or beam) decoding of one window is asked to do.
struct DecodeOptions {
  std::vector<int> prompt;  // text tokens after <|startofprev|>, before <|startoftranscript|>
  std::vector<int> prefix;  // text tokens forced after the start sequence
  bool timestamps = true;
  int maxTokens = 224;
  int beamSize = 1;
};

struct DecodedSegment {
  double start = 0, end = 0;  // seconds from the window's start
  std::vector<int> tokens;    // text tokens only
};

struct DecodeResult {
  std::vector<int> tokens;  // every generated text and timestamp token, prefix included
  std::vector<DecodedSegment> segments;
  double averageLogprob = 0;
  double noSpeechProbability = 0;  // of <|nospeech|> at the first step
  bool endedWithEot = false;
};

DecodeResult decode(const Model& model, std::shared_ptr<const Encoded> encoded,
                    const DecodeOptions& options);

// The number of CPUs this process may run on.
int affinityCpus();

}  // namespace tavrin::platform::whisper
