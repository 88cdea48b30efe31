// The model's tensors bound to the places the arithmetic uses them, each
// checked by name, dtype and shape against the configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/whisper/config.hpp"
#include "platform/whisper/safetensors.hpp"

namespace tavrin::platform::whisper {

// Row-major [out][in], as the checkpoint stores a linear layer's weight.
struct Linear {
  const float* weight = nullptr;
  const float* bias = nullptr;  // null where the layer has none (k_proj)
  int out = 0;
  int in = 0;
};

struct Norm {
  const float* weight = nullptr;
  const float* bias = nullptr;
  int size = 0;
};

struct Attention {
  Linear q, k, v, o;
};

struct EncoderLayer {
  Norm attnNorm;
  Attention attn;
  Norm ffnNorm;
  Linear fc1, fc2;
};

struct DecoderLayer {
  Norm selfNorm;
  Attention self;
  Norm crossNorm;
  Attention cross;
  Norm ffnNorm;
  Linear fc1, fc2;
};

struct Weights {
  // Moved, never copied: a copy's pointers would lead into the original's
  // `converted`.
  Weights() = default;
  Weights(Weights&&) = default;
  Weights& operator=(Weights&&) = default;
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;

  // Conv weights are [out][in][3].
  const float* conv1Weight = nullptr;
  const float* conv1Bias = nullptr;
  const float* conv2Weight = nullptr;
  const float* conv2Bias = nullptr;
  const float* encoderPositions = nullptr;  // [maxSourcePositions][dModel]
  std::vector<EncoderLayer> encoder;
  Norm encoderNorm;
  const float* tokenEmbedding = nullptr;    // [vocabSize][dModel], also the output projection
  const float* decoderPositions = nullptr;  // [maxTargetPositions][dModel]
  std::vector<DecoderLayer> decoder;
  Norm decoderNorm;

  // The file the views point into, and float copies of tensors stored as
  // f16 or bf16; the pointers above stay valid while these live.
  std::shared_ptr<SafeTensors> file;
  std::vector<std::vector<float>> converted;
};

// Binds every tensor the model needs; an error description names the first
// tensor that is missing or of another shape than the configuration implies
// (the file's reader has refused unknown dtypes already). Tensors of f16 or
// bf16, and f32 ones at offsets a float cannot be read from, are bound to
// float copies.
std::variant<Weights, std::string> bindWeights(std::shared_ptr<SafeTensors> file,
                                               const ModelConfig& config);

// One IEEE half or bfloat16, as the file stores it, widened exactly.
float halfToFloat(uint16_t half);
float bfloat16ToFloat(uint16_t value);

}  // namespace tavrin::platform::whisper
