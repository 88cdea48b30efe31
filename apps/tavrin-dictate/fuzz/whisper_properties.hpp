// What the Whisper model's readers must hold for any input: checked by the
// fuzz targets over arbitrary bytes, and over their seeds in the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/whisper/safetensors.hpp"

namespace tavrin::fuzz {

// First byte even: two bytes of data section size (little-endian), then a
// safetensors header, parsed over a buffer of that size. Odd: the rest is a
// whole safetensors file, opened from a memory file and bound to the
// weights of a small configuration. Empty when every property holds, else
// what failed.
std::string checkSafetensorsInput(const uint8_t* data, size_t size);

// First byte even: vocab.json, merges.txt, added_tokens.json and a text,
// parted by NUL bytes, parsed and (when they parse) the text encoded.
// Odd: the rest is text for the small fixture tokenizer, and ids for its
// decoder.
std::string checkTokenizerInput(const uint8_t* data, size_t size);

// What views of a data section of `dataBytes` bytes must be: sorted by
// name, each within the bounds on dimensions and tensors, its bytes its
// shape's, inside the section and apart from every other's. Empty when they
// are, else the first that is not.
std::string checkTensorViews(const std::vector<platform::whisper::TensorView>& views,
                             uint64_t dataBytes);

}  // namespace tavrin::fuzz
