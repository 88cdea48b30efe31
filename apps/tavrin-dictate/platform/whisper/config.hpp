// The model's own description of itself: config.json and
// generation_config.json of a Whisper checkpoint.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::platform::whisper {

struct ModelConfig {
  int numMelBins = 0;
  int dModel = 0;
  int encoderLayers = 0;
  int encoderHeads = 0;
  int encoderFfn = 0;
  int decoderLayers = 0;
  int decoderHeads = 0;
  int decoderFfn = 0;
  int vocabSize = 0;
  int maxSourcePositions = 0;   // encoder frames after the stride-2 conv (1500 for 30 s)
  int maxTargetPositions = 0;   // decoder positions (448)
  int decoderStartTokenId = 0;  // <|startoftranscript|>
  int eosTokenId = 0;           // <|endoftext|>
  std::vector<int> suppressTokens;
  std::vector<int> beginSuppressTokens;
  bool multilingual = false;
};

// Both texts are whole files; generation may be empty (older checkpoints
// lack it). An error description when a field is missing, of the wrong type
// or out of its plausible range (dimensions positive and bounded, heads
// dividing dModel, token ids inside the vocabulary). Token ids and the
// suppressed lists come from generation_config.json where it gives them,
// else from config.json.
std::variant<ModelConfig, std::string> parseConfig(std::string_view config,
                                                   std::string_view generation);

// Bound on either file, read whole.
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// config.json and, where the folder has one, generation_config.json of a
// model folder; an error description names the file and the field.
std::variant<ModelConfig, std::string> loadConfig(const std::string& folder);

}  // namespace tavrin::platform::whisper
