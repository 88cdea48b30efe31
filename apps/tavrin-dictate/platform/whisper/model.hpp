// The Whisper network: log-mel front end, encoder, and a decoder that keeps
// its keys and values between steps; and greedy decoding over it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/whisper/config.hpp"
#include "platform/whisper/tokenizer.hpp"
#include "platform/whisper/weights.hpp"

namespace tavrin::platform::whisper {

inline constexpr int kSampleRate = 16000;
inline constexpr int kHopSamples = 160;    // one mel frame, 10 ms
inline constexpr int kWindowSeconds = 30;  // the longest audio one pass sees
inline constexpr int kMaxWindowSamples = kWindowSeconds * kSampleRate;

// The model's mel filter bank, from its preprocessor_config.json:
// [mels][bins], bins = 201 (a 400-point DFT).
struct MelFilters {
  int mels = 0;
  int bins = 0;
  std::vector<float> weights;
};

// Bound on preprocessor_config.json, read whole (the bank is some 180 kB).
inline constexpr size_t kMaxPreprocessorBytes = 4 * 1024 * 1024;

// The filters of the file's text: "mel_filters" must be [feature_size][201]
// finite non-negative numbers, and n_fft, hop_length and sampling_rate (where
// given) 400, 160 and 16000. An error description otherwise.
std::variant<MelFilters, std::string> parseMelFilters(std::string_view preprocessor);
std::variant<MelFilters, std::string> loadMelFilters(const std::string& folder);

// The log-mel spectrogram of `samples` (at most kMaxWindowSamples are used,
// floats in [-1, 1]) as the model was trained on it: [mels][frames], frames =
// samples / kHopSamples (reflected 200 samples at each end, the last frame of
// the centred transform dropped), log10 clamped to 8 below its maximum, then
// (x + 4) / 4. Empty, frames 0, below one hop. Costs one sgemm of
// [frames x 400] by [400 x 402] and one of [mels x 201] by [201 x frames]:
// about 1 ms a second of audio on one core.
std::vector<float> logMel(std::span<const float> samples, const MelFilters& filters, int* frames);

// The encoder's output for one window: [positions][dModel], positions =
// (frames + 1) / 2, frames / 2 for the whole hops of an unpadded window.
struct Encoded {
  std::vector<float> states;
  int positions = 0;
};

class Model;

// One decoding of one encoded window: the decoder's self-attention cache and
// the cross-attention keys and values of that window. Cheap to fork, so
// that a search can branch from an agreed prefix.
//
// A copy branches: it shares the window's cross-attention keys and values
// (read only) and copies the self-attention cache, length x dModel x layers x
// 2 floats (24 kB a token for base). A state is used by one thread at
// a time; copies may run on different threads.
class DecoderState {
 public:
  // Runs the decoder over `tokens` (appended after those fed before, as one
  // matrix: a prompt costs one pass) and returns the logits of the last
  // position, [vocabSize], valid until the next feed. Empty, and the state
  // unchanged, when `tokens` is empty, holds an id outside the vocabulary,
  // or would pass maxTargetPositions. A step costs one sgemv of the tied
  // embedding ([vocab][dModel], the bulk for one token) plus, per layer,
  // the products of n rows by the layer's weights and attention over
  // length + n cached positions and over the window.
  std::span<const float> feed(std::span<const int> tokens);
  // As feed(), but the logits of each of `rows` (indices into `tokens`):
  // [rows.size()][vocabSize], valid until the next feed; the tokens take
  // one pass whatever the rows. Empty, and the state unchanged, where feed()
  // would be, or when a row is outside `tokens` or none is asked for.
  std::span<const float> feedAt(std::span<const int> tokens, std::span<const int> rows);
  int length() const { return length_; }
  // Drops every position from `length` on (no-op when length >= length()),
  // so that a shared prefix is reused and the rest decoded again. Free.
  void truncate(int length);

 private:
  friend class Model;
  struct Cross {
    std::vector<std::vector<float>> k, v;  // per layer, [positions][dModel]
  };
  const Model* model_ = nullptr;
  std::shared_ptr<const Encoded> encoded_;
  std::shared_ptr<const Cross> cross_;
  std::vector<std::vector<float>> selfK_, selfV_;  // per layer, [length][dModel]
  std::vector<float> logits_;
  std::vector<float> x_, scratch_;  // kept from step to step, so that a step allocates nothing
  int length_ = 0;
};

class Model {
 public:
  // Loads config.json, generation_config.json, preprocessor_config.json,
  // model.safetensors and the tokenizer from `folder`, each checked before
  // use. `threads` is the number of BLAS and OpenMP threads for the whole
  // process (pass affinityCpus()). An error description says which file is
  // wrong and how. The weights are mapped, not read: loading costs the
  // parsing of the JSON files and the tokenizer, some tens of ms.
  static std::variant<std::unique_ptr<Model>, std::string> load(const std::string& folder,
                                                                int threads);

  const ModelConfig& config() const { return config_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  const MelFilters& melFilters() const { return filters_; }

  // The encoder over the samples' mel frames (at most 30 s are used): the
  // unpadded window, or with `padToWindow` the samples followed by zeros to
  // 30 s, as the model was trained (1500 positions whatever the length).
  // Null below one hop of audio. Costs the front end, two convolutions as
  // im2col + sgemm, and per layer four [positions x dModel x dModel] and two
  // [positions x dModel x ffn] products plus attention, quadratic in the
  // positions: base.en some 115 ms of CPU for 5 s and 950 ms for 30 s on
  // two cores with OpenBLAS's AVX2 kernels (bench/dictate/cost.cpp measures
  // it), a third less with its AVX-512 ones.
  // Safe to call from several threads at once.
  std::shared_ptr<const Encoded> encode(std::span<const float> samples,
                                        bool padToWindow = false) const;
  // Computes the window's cross-attention keys and values once (two
  // [positions x dModel x dModel] products a layer). Null `encoded` or one
  // without positions gives a state whose feed() is always empty.
  DecoderState startDecoding(std::shared_ptr<const Encoded> encoded) const;

 private:
  friend class DecoderState;
  Model(ModelConfig config, Tokenizer tokenizer, Weights weights, MelFilters filters)
      : config_(std::move(config)),
        tokenizer_(std::move(tokenizer)),
        weights_(std::move(weights)),
        filters_(std::move(filters)) {}
  ModelConfig config_;
  Tokenizer tokenizer_;
  Weights weights_;
  MelFilters filters_;
};

// What greedy (or beam) decoding of one window is asked to do.
struct DecodeOptions {
  std::vector<int> prompt;  // text tokens after <|startofprev|>, before <|startoftranscript|>
  std::vector<int> prefix;  // text tokens forced after the start sequence
  bool timestamps = true;
  int maxTokens = 224;  // tokens generated after the prefix, at most
  int beamSize = 1;     // 1: greedy; up to 16 hypotheses, each step costing one feed each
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
  bool loopStopped = false;  // a repeated run of tokens was cut short
};

// Greedy or beam decoding of one window (the beam's answer: the likeliest
// per token of those that ended at <|endoftext|>, else of the others): feeds the start sequence and
// the prefix in one pass, then one token a step (see DecoderState::feed for the cost of a
// step), with the configuration's suppressed tokens, and timestamp tokens only in increasing pairs.
// Stops at
// <|endoftext|>, maxTokens, the decoder's last position, or a loop (the last 1 to 64 text tokens
// repeated three times or more, to 16 tokens or more, of which the first copy is kept). Prompt
// tokens outside the text, and prefix tokens outside the text and (with timestamps) the timestamps,
// are left out.
DecodeResult decode(const Model& model, std::shared_ptr<const Encoded> encoded,
                    const DecodeOptions& options);

// The number of CPUs this process may run on.
int affinityCpus();

}  // namespace tavrin::platform::whisper
