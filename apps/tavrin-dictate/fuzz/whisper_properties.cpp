/*
 * Turns the bytes of a fuzz input into calls on the Whisper readers and answers with a broken
 * property, or an empty string. The low bit of the first byte picks the route: a bare safetensors
 * header or a whole file, tokenizer files from the input or the built-in fixture. Both safetensors
 * routes pass through checkTensorViews(), both tokenizer routes through checkTokenizer(). Input
 * that a reader refuses is no failure in itself.
 */
#include "whisper_properties.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "platform/whisper/config.hpp"
#include "platform/whisper/safetensors.hpp"
#include "platform/whisper/tokenizer.hpp"
#include "platform/whisper/weights.hpp"
#include "whisper_tokenizer_fixture.hpp"

namespace tavrin::fuzz {

using namespace tavrin::platform::whisper;

namespace {}  // namespace

std::string checkTensorViews(const std::vector<TensorView>& views, uint64_t dataBytes) {
  if (views.size() > kMaxTensors)
    return "more tensors than the bound";
  for (size_t i = 0; i < views.size(); ++i) {
    const TensorView& view = views[i];
    if (i > 0 && !(views[i - 1].name < view.name))
      return "views not sorted by name, or a name twice";
    if (view.shape.size() > kMaxDims)
      return "more dimensions than the bound: " + view.name;
    uint64_t elements = 1;
    for (int64_t dim : view.shape) {
      // The sign is tested before the cast, which would turn -1 into a huge count.
      if (dim < 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(dim), &elements))
        return "a dimension negative or overflowing: " + view.name;
    }
    if (elements * dtypeBytes(view.dtype) != view.bytes)
      return "bytes unlike the shape: " + view.name;
    // The offset is compared first so that the subtraction cannot wrap. With 12 bytes of data,
    // offset 4 leaves 8, and a view of 12 bytes is refused.
    if (view.offset > dataBytes || view.bytes > dataBytes - view.offset)
      return "bytes past the data section: " + view.name;
    for (size_t j = 0; j < i; ++j) {
      const TensorView& other = views[j];
      // Half-open ranges meet when each starts before the other ends: [0, 8) and [4, 8) do, [0, 8)
      // and [8, 12) do not. Neither sum can wrap, as both views have passed the section check
      // above.
      if (view.bytes != 0 && other.bytes != 0 && view.offset < other.offset + other.bytes &&
          other.offset < view.offset + view.bytes)
        return "overlapping tensors: " + other.name + ", " + view.name;
    }
  }
  return "";
}

namespace {

// The counts in checkFile() are written out from these numbers and must change along with them.
// The text has to parse, since std::get throws otherwise.
const char* const kSmallConfig = R"({
  "num_mel_bins": 2, "d_model": 4,
  "encoder_layers": 1, "encoder_attention_heads": 2, "encoder_ffn_dim": 8,
  "decoder_layers": 1, "decoder_attention_heads": 1, "decoder_ffn_dim": 6,
  "vocab_size": 6, "max_source_positions": 3, "max_target_positions": 5,
  "decoder_start_token_id": 4, "eos_token_id": 3
})";

// Every float of a bound tensor, read so that the sanitizers see a pointer
// that leads outside what it may read.
float touch(const float* values, size_t count) {
  if (values == nullptr)
    return 0;
  float sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += values[i];
  return sum;
}

float touchLinear(const Linear& layer) {
  return touch(layer.weight, static_cast<size_t>(layer.out) * layer.in) +
         touch(layer.bias, static_cast<size_t>(layer.out));
}

float touchNorm(const Norm& norm) {
  return touch(norm.weight, norm.size) + touch(norm.bias, norm.size);
}

float touchAttention(const Attention& a) {
  return touchLinear(a.q) + touchLinear(a.k) + touchLinear(a.v) + touchLinear(a.o);
}

std::string checkFile(std::string_view content) {
  const int fd = memfd_create("whisper-fuzz", MFD_CLOEXEC);
  if (fd < 0)
    return "";  // no memory file: nothing to check
  std::string problem;
  // After a short write the file would not be the input, so nothing is checked. Opening the /proc
  // link gives a new file description that starts at offset 0, not where this write stopped.
  if (write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size())) {
    auto opened = SafeTensors::open("/proc/self/fd/" + std::to_string(fd));
    if (auto* file = std::get_if<std::unique_ptr<SafeTensors>>(&opened)) {
      const auto& views = (*file)->tensors();
      uint64_t dataBytes = 0;
      // The first 8 bytes hold the header's length: a file of 100 bytes with a header of 60 leaves
      // 32 of data. The subtraction counts on open() having refused a header longer than the file.
      if (content.size() >= 8) {
        uint64_t headerBytes = 0;
        std::memcpy(&headerBytes, content.data(), 8);
        dataBytes = content.size() - 8 - headerBytes;
      }
      problem = checkTensorViews(views, dataBytes);
      // find() must give the very element of tensors(), not an equal copy. This runs before the
      // binding below, which moves the file out and leaves *file null.
      for (const TensorView& view : views)
        if (problem.empty() && (*file)->find(view.name) != &view)
          problem = "find misses " + view.name;
      const ModelConfig config = std::get<ModelConfig>(parseConfig(kSmallConfig, ""));
      auto bound = bindWeights(std::shared_ptr<SafeTensors>(std::move(*file)), config);
      if (auto* w = std::get_if<Weights>(&bound)) {
        const size_t d = 4;
        // The counts come from kSmallConfig, not from the file: conv1's weight is 4 * 2 * 3 = 24
        // floats. Being volatile, sum keeps the reads from being optimised away.
        volatile float sum = touch(w->conv1Weight, d * 2 * 3) + touch(w->conv1Bias, d) +
                             touch(w->conv2Weight, d * d * 3) + touch(w->conv2Bias, d) +
                             touch(w->encoderPositions, 3 * d) + touchNorm(w->encoderNorm) +
                             touch(w->tokenEmbedding, 6 * d) + touch(w->decoderPositions, 5 * d) +
                             touchNorm(w->decoderNorm);
        for (const EncoderLayer& layer : w->encoder)
          sum = sum + touchNorm(layer.attnNorm) + touchAttention(layer.attn) +
                touchNorm(layer.ffnNorm) + touchLinear(layer.fc1) + touchLinear(layer.fc2);
        for (const DecoderLayer& layer : w->decoder)
          sum = sum + touchNorm(layer.selfNorm) + touchAttention(layer.self) +
                touchNorm(layer.crossNorm) + touchAttention(layer.cross) +
                touchNorm(layer.ffnNorm) + touchLinear(layer.fc1) + touchLinear(layer.fc2);
        if (w->encoder.size() != 1 || w->decoder.size() != 1)
          problem = "layers unlike the configuration";
        (void)sum;
      }
    }
  }
  close(fd);
  return problem;
}

std::string checkTokenizer(const Tokenizer& t, std::string_view text) {
  if (t.firstSpecial() < 256 || t.firstSpecial() >= t.size())
    return "<|endoftext|> outside the vocabulary's ids";
  if (t.timestampBegin() != -1 && t.special("<|0.00|>") != t.timestampBegin())
    return "timestamps begin elsewhere than <|0.00|>";
  const std::vector<std::string_view> words = splitWords(text);
  std::string joined;
  for (std::string_view word : words) {
    if (word.empty())
      return "an empty word";
    joined += word;
  }
  if (joined != text)
    return "the words are not the text";
  const std::vector<int> tokens = t.encode(text);
  // Text that spells a special token, such as <|endoftext|>, must still encode to ordinary ids,
  // all below firstSpecial().
  for (int id : tokens)
    if (id < 0 || id >= t.firstSpecial())
      return "encode gave the special or unknown id " + std::to_string(id);
  if (t.decode(tokens) != text)
    return "decode(encode(text)) is not the text";
  return "";
}

}  // namespace

std::string checkSafetensorsInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return "";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1)
    return checkFile(rest);
  if (rest.size() < 2)
    return "";
  // Low byte first: 0x0C 0x00 gives 12, 0x00 0x01 gives 256. The casts keep a char of 0x80 or more
  // from being sign-extended.
  const uint64_t dataBytes = static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8);
  std::vector<std::byte> section(dataBytes);
  const auto parsed = parseHeader(rest.substr(2), section.data(), dataBytes);
  if (const auto* views = std::get_if<std::vector<TensorView>>(&parsed)) {
    for (const TensorView& view : *views)
      if (view.data != section.data() + view.offset)
        return "a view's data is not at its offset: " + view.name;
    return checkTensorViews(*views, dataBytes);
  }
  if (std::get<std::string>(parsed).empty())
    return "an error without a description";
  return "";
}

std::string checkTokenizerInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return "";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    // Built on first use and kept for later inputs, so the fixture is parsed once.
    static const Tokenizer fixture = [] {
      const test::TokenizerFiles files = test::tokenizerFixture();
      return std::get<Tokenizer>(Tokenizer::parse(files.vocab, files.merges, files.added));
    }();
    std::vector<int> ids;
    // Two bytes make a signed 16-bit id, low byte first: 0xFF 0xFF is -1. Negative ids thus reach
    // the decoder too, and an odd last byte is dropped.
    for (size_t i = 0; i + 2 <= rest.size(); i += 2)
      ids.push_back(static_cast<int16_t>(static_cast<uint8_t>(rest[i]) |
                                         (static_cast<uint8_t>(rest[i + 1]) << 8)));
    std::string bytes;
    for (int id : ids)
      bytes += fixture.tokenBytes(id);
    if (fixture.decode(ids) != bytes)
      return "decode is not the bytes of its tokens";
    return checkTokenizer(fixture, rest);
  }
  std::string_view parts[4];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part keeps its NULs. Once the NULs run out, at lies one past the end, where
    // substr() would throw without the clamp: ab, NUL, c gives "ab", "c" and two empty parts.
    const size_t end = i == 3 ? rest.size() : std::min(rest.find('\0', at), rest.size());
    parts[i] = rest.substr(std::min(at, rest.size()), end - std::min(at, rest.size()));
    at = end + 1;
  }
  const auto parsed = Tokenizer::parse(parts[0], parts[1], parts[2]);
  if (const auto* t = std::get_if<Tokenizer>(&parsed))
    return checkTokenizer(*t, parts[3]);
  if (std::get<std::string>(parsed).empty())
    return "an error without a description";
  return "";
}

}  // namespace tavrin::fuzz
