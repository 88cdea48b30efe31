// The Whisper readers' fuzz properties over the targets' seeds, and proof
// that the check of tensor views rejects what it is there to catch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "whisper_properties.hpp"

namespace tavrin::fuzz {
namespace {

using platform::whisper::DType;
using platform::whisper::TensorView;

// Reads the files byte for byte, NULs included, since a seed is a raw input with its selector byte
// in front. A folder that cannot be listed throws and so fails the test.
std::vector<std::string> seeds(const char* folder) {
  std::vector<std::string> contents;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TAVRIN_WHISPER_SEEDS) + "/" + folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return contents;
}

// The pointer borrows from text, so the string must outlive its use.
const uint8_t* bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(WhisperFuzzSeeds, HoldEveryProperty) {
  const std::vector<std::string> safetensors = seeds("whisper_safetensors");
  const std::vector<std::string> tokenizer = seeds("whisper_tokenizer");
  // Without a least number an empty folder would pass, as the loops below would check nothing.
  ASSERT_GE(safetensors.size(), 4u);
  ASSERT_GE(tokenizer.size(), 4u);
  for (const std::string& seed : safetensors)
    EXPECT_EQ(checkSafetensorsInput(bytes(seed), seed.size()), "");
  for (const std::string& seed : tokenizer)
    EXPECT_EQ(checkTokenizerInput(bytes(seed), seed.size()), "");
}

TensorView view(const char* name, DType dtype, std::vector<int64_t> shape, uint64_t offset,
                size_t size) {
  TensorView v;
  v.name = name;
  v.dtype = dtype;
  v.shape = std::move(shape);
  v.offset = offset;
  v.bytes = size;
  return v;
}

// Each bad case breaks one rule and keeps the others, so that no other check can answer for it.
// Nine dimensions of 1 still make one float of 4 bytes; in Sound, c lies inside a but has no
// bytes, so it overlaps nothing.
TEST(WhisperFuzzProperties, TensorViewsThatBreakARuleAreCaught) {
  const struct {
    const char* name;
    std::vector<TensorView> views;
    const char* problem;
  } cases[] = {
      {"Sound",
       {view("a", DType::f32, {2}, 0, 8), view("b", DType::f16, {2}, 8, 4),
        view("c", DType::bf16, {0}, 4, 0)},
       ""},
      {"Unsorted",
       {view("b", DType::f32, {1}, 0, 4), view("a", DType::f32, {1}, 4, 4)},
       "not sorted"},
      {"BytesUnlikeShape", {view("a", DType::f16, {3}, 0, 8)}, "bytes unlike the shape"},
      {"PastTheData", {view("a", DType::f32, {3}, 4, 12)}, "past the data section"},
      {"Overlapping",
       {view("a", DType::f32, {2}, 0, 8), view("b", DType::f32, {1}, 4, 4)},
       "overlapping"},
      {"NegativeDimension", {view("a", DType::f32, {-1}, 0, 0)}, "negative"},
      {"TooManyDimensions",
       {view("a", DType::f32, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 0, 4)},
       "more dimensions"},
  };
  for (const auto& c : cases) {
    // With 12 bytes of data, PastTheData fails by its offset: 12 bytes from 4 on would end at 16.
    const std::string problem = checkTensorViews(c.views, 12);
    // An empty text is found in every string, so find() would let any problem pass for Sound; it
    // is compared whole.
    if (*c.problem == '\0')
      EXPECT_EQ(problem, "") << c.name;
    else
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
  }
}

}  // namespace
}  // namespace tavrin::fuzz
