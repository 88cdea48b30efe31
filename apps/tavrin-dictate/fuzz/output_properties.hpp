// What every line on standard output must be, checked against emit and
// serialize for objects built from arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output.hpp"

namespace tavrin::fuzz {

// The objects the helper writes, and one of any keys and values.
enum class OutputKind { interim, final, stopped, error, probe, authorization, any };

struct OutputCase {
  OutputKind kind = OutputKind::any;
  // The variable fields in the kind's order ("text", "message" or
  // "speechRecognition"); for any: keys and values, alternating.
  std::vector<std::string> strings;
  // "supported" of the probe; for any, bit n makes value n a boolean
  // (its string then says true when non-empty).
  uint32_t flags = 0;
};

OutputCase decodeOutputCase(const uint8_t* data, size_t size);

// The object the kind defines, as its producer builds it.
OutputObject buildObject(const OutputCase& c);

// True when the bytes are well-formed UTF-8: no stray continuation, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool validUtf8(const std::string& bytes);

// Empty when written is exactly the one line emit owes for object (or
// nothing, for an object that cannot be serialised); else what is wrong.
std::string checkWritten(const OutputObject& object, const std::string& written);

// serialize and emit (or emitError for the error kind) of one case.
std::string checkOutput(const OutputCase& c);

}  // namespace tavrin::fuzz
