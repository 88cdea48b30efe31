/*
 * Turns an opened safetensors file into a Weights full of float pointers, looking up tensors by
 * names built from fixed prefixes and layer numbers and checking each shape against sizes from the
 * configuration. Aligned f32 data is used where it lies in the file; everything else is first
 * copied into float buffers that the Weights owns. Errors are not checked call by call: the first
 * one sticks in the binder, turns later lookups into nulls, and is read once at the end, so a
 * half-bound Weights is never returned.
 */
#include "platform/whisper/weights.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavrin::platform::whisper {

// safetensors stores little-endian numbers; the f32 views are used in place.
static_assert(std::endian::native == std::endian::little);

// Rebuilds the float's bits from the half's fields. The exponent is rebiased by 127 - 15 = 112 and
// the mantissa moves up 23 - 10 = 13 bits. 0xC000, for example, has its sign set, exponent 16 and
// mantissa 0; the exponent becomes 128, giving -2.0.
float halfToFloat(uint16_t half) {
  const uint32_t sign = static_cast<uint32_t>(half >> 15) << 31;
  const uint32_t exponent = (half >> 10) & 0x1f;
  const uint32_t mantissa = half & 0x3ff;
  uint32_t bits = 0;
  if (exponent == 0) {
    // Zero or subnormal: mantissa * 2^-24, exact in a float.
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    // Negating the float also keeps the sign of zero: 0x8000 becomes -0.0.
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 31)
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN, payload kept
  else
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  return std::bit_cast<float>(bits);
}

// A bfloat16 is the upper half of a float, so sixteen zero bits below it complete the value:
// 0x3F80 becomes 0x3F800000, which is 1.0.
float bfloat16ToFloat(uint16_t value) {
  return std::bit_cast<float>(static_cast<uint32_t>(value) << 16);
}

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

// Holds references to the file and to the Weights being filled, so both must outlive it.
class Binder {
 public:
  Binder(const SafeTensors& file, Weights& weights) : file_(file), weights_(weights) {}

  const std::string& error() const { return error_; }

  // The floats of the tensor `name`, which must have `shape`; null (and an
  // error kept) when it is missing or of another shape.
  const float* tensor(const std::string& name, std::vector<int64_t> shape) {
    // Keeps the first error from being overwritten by later lookups.
    if (!error_.empty())
      return nullptr;
    const TensorView* view = file_.find(name);
    if (view == nullptr) {
      error_ = "tensor \"" + name + "\" is missing";
      return nullptr;
    }
    if (view->shape != shape) {
      error_ = "tensor \"" + name + "\" has the shape " + shapeText(view->shape) +
               ", the configuration implies " + shapeText(shape);
      return nullptr;
    }
    const size_t count = view->bytes / dtypeBytes(view->dtype);
    if (view->dtype == DType::f32 && reinterpret_cast<uintptr_t>(view->data) % alignof(float) == 0)
      return reinterpret_cast<const float*>(view->data);
    // A float copy: of a narrower dtype, or of floats the header placed
    // at an offset a float cannot be read from.
    std::vector<float>& copy = weights_.converted.emplace_back(count);
    if (view->dtype == DType::f32) {
      std::memcpy(copy.data(), view->data, view->bytes);
    } else {
      // Whatever is neither f32 nor f16 is widened as bfloat16, which relies on the reader having
      // refused other dtypes.
      float (*const widen)(uint16_t) = view->dtype == DType::f16 ? halfToFloat : bfloat16ToFloat;
      for (size_t i = 0; i < count; ++i) {
        uint16_t narrow = 0;
        // Copied bytewise because the data may start at an odd address.
        std::memcpy(&narrow, view->data + 2 * i, sizeof narrow);
        copy[i] = widen(narrow);
      }
    }
    return copy.data();
  }

  // After an error the pointers are null though the sizes are set, so a layer is usable only once
  // error() is found empty.
  Linear linear(const std::string& prefix, int out, int in, bool bias = true) {
    Linear layer;
    layer.weight = tensor(prefix + ".weight", {out, in});
    if (bias)
      layer.bias = tensor(prefix + ".bias", {out});
    layer.out = out;
    layer.in = in;
    return layer;
  }

  Norm norm(const std::string& prefix, int size) {
    Norm layer;
    layer.weight = tensor(prefix + ".weight", {size});
    layer.bias = tensor(prefix + ".bias", {size});
    layer.size = size;
    return layer;
  }

  Attention attention(const std::string& prefix, int width) {
    Attention layer;
    layer.q = linear(prefix + ".q_proj", width, width);
    // Without `false` here, a file that has no such bias would fail to bind.
    layer.k = linear(prefix + ".k_proj", width, width, false);
    layer.v = linear(prefix + ".v_proj", width, width);
    layer.o = linear(prefix + ".out_proj", width, width);
    return layer;
  }

 private:
  const SafeTensors& file_;
  Weights& weights_;
  std::string error_;
};

}  // namespace

std::variant<Weights, std::string> bindWeights(std::shared_ptr<SafeTensors> file,
                                               const ModelConfig& config) {
  if (file == nullptr)
    return std::string("no weights file");
  Weights weights;
  Binder bind(*file, weights);
  const int d = config.dModel;

  weights.conv1Weight = bind.tensor("model.encoder.conv1.weight", {d, config.numMelBins, 3});
  weights.conv1Bias = bind.tensor("model.encoder.conv1.bias", {d});
  weights.conv2Weight = bind.tensor("model.encoder.conv2.weight", {d, d, 3});
  weights.conv2Bias = bind.tensor("model.encoder.conv2.bias", {d});
  weights.encoderPositions =
      bind.tensor("model.encoder.embed_positions.weight", {config.maxSourcePositions, d});
  // Stops at the first error, as further layers would hold only nulls.
  for (int i = 0; i < config.encoderLayers && bind.error().empty(); ++i) {
    const std::string prefix = "model.encoder.layers." + std::to_string(i);
    EncoderLayer layer;
    layer.attnNorm = bind.norm(prefix + ".self_attn_layer_norm", d);
    layer.attn = bind.attention(prefix + ".self_attn", d);
    layer.ffnNorm = bind.norm(prefix + ".final_layer_norm", d);
    layer.fc1 = bind.linear(prefix + ".fc1", config.encoderFfn, d);
    layer.fc2 = bind.linear(prefix + ".fc2", d, config.encoderFfn);
    weights.encoder.push_back(layer);
  }
  weights.encoderNorm = bind.norm("model.encoder.layer_norm", d);

  weights.tokenEmbedding = bind.tensor("model.decoder.embed_tokens.weight", {config.vocabSize, d});
  weights.decoderPositions =
      bind.tensor("model.decoder.embed_positions.weight", {config.maxTargetPositions, d});
  for (int i = 0; i < config.decoderLayers && bind.error().empty(); ++i) {
    const std::string prefix = "model.decoder.layers." + std::to_string(i);
    DecoderLayer layer;
    layer.selfNorm = bind.norm(prefix + ".self_attn_layer_norm", d);
    layer.self = bind.attention(prefix + ".self_attn", d);
    layer.crossNorm = bind.norm(prefix + ".encoder_attn_layer_norm", d);
    // Cross attention uses the same width for all four projections, so encoder output and decoder
    // state share dModel.
    layer.cross = bind.attention(prefix + ".encoder_attn", d);
    layer.ffnNorm = bind.norm(prefix + ".final_layer_norm", d);
    layer.fc1 = bind.linear(prefix + ".fc1", config.decoderFfn, d);
    layer.fc2 = bind.linear(prefix + ".fc2", d, config.decoderFfn);
    weights.decoder.push_back(layer);
  }
  weights.decoderNorm = bind.norm("model.decoder.layer_norm", d);

  if (!bind.error().empty())
    return bind.error();
  // Moving the pointer leaves the file object in place, so the bound views remain valid and now
  // share its lifetime.
  weights.file = std::move(file);
  return weights;
}

}  // namespace tavrin::platform::whisper
