/*
 * Turns arbitrary bytes into an output object and checks that serialize and emit write it as one
 * compact JSON line, or write nothing when one of its strings is not UTF-8. decodeOutputCase cuts
 * the bytes into a case, buildObject makes the object, and checkOutput runs both writers and hands
 * their bytes through checkWritten and checkLine to checkMembers. What to expect is worked out
 * apart from the JSON library, by a UTF-8 check and a plain map. A check returns an empty string
 * on success, otherwise the first problem found.
 */
#include "output_properties.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "capture.hpp"

namespace tavrin::fuzz {

namespace {

// Length-prefixed pieces of the input: one byte of length, then that many
// bytes (fewer at the end).
class Pieces {
 public:
  Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  // Past the end this gives 0, so decoding needs no error path: an empty input becomes an interim
  // case without strings.
  uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::string text() {
    const size_t wanted = byte();
    // The inner min keeps the subtraction from wrapping. For the bytes 05 61 62, five are wanted
    // but two remain, so the piece is "ab".
    const size_t length = std::min(wanted, size_ - std::min(at_, size_));
    std::string piece(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return piece;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

size_t variableFields(OutputKind kind) {
  switch (kind) {
    case OutputKind::interim:
    case OutputKind::final:
    case OutputKind::error:
    case OutputKind::authorization:
      return 1;
    case OutputKind::stopped:
    case OutputKind::probe:
      return 0;
    case OutputKind::any:
      break;
  }
  return 0;
}

// Input that ends early leaves fewer strings than the kind wants. The missing one reads as empty,
// which is valid UTF-8, so a line is still expected.
std::string field(const OutputCase& c, size_t index) {
  return index < c.strings.size() ? c.strings[index] : std::string();
}

// The object after emit's map semantics: the last value of a key counts.
using Members = std::map<std::string, OutputValue>;

Members members(const OutputObject& object) {
  Members result;
  for (const auto& [key, value] : object)
    result[key] = value;
  return result;
}

// A value that a later one of the same key replaced is not serialised, so
// its bytes do not count.
bool serializable(const OutputObject& object) {
  for (const auto& [key, value] : members(object)) {
    if (!validUtf8(key))
      return false;
    // A boolean has no bytes to check; get_if gives null for it.
    if (const auto* text = std::get_if<std::string>(&value); text && !validUtf8(*text))
      return false;
  }
  return true;
}

std::string checkMembers(const nlohmann::json& parsed, const Members& expected) {
  if (!parsed.is_object())
    return "the line is not a JSON object";
  // Equal counts, together with every expected key being found below, rule out extra members in
  // the line.
  if (parsed.size() != expected.size())
    return "the line has " + std::to_string(parsed.size()) + " members, the object " +
           std::to_string(expected.size());
  for (const auto& [key, value] : expected) {
    const auto found = parsed.find(key);
    if (found == parsed.end())
      return "a key of the object is missing from the line";
    if (const auto* text = std::get_if<std::string>(&value)) {
      // The type is tested before get, which throws on another type; checkLine calls this outside
      // its try blocks.
      if (!found->is_string() || found->get<std::string>() != *text)
        return "a string value does not come back unchanged";
    } else if (!found->is_boolean() || found->get<bool>() != std::get<bool>(value)) {
      return "a boolean value does not come back unchanged";
    }
  }
  return {};
}

std::string checkLine(const std::string& line, const Members& expected) {
  for (const char byte : line) {
    // The cast matters where char is signed: 0xC3 would be -61 and count as a control character.
    if (static_cast<unsigned char>(byte) < 0x20)
      return "the line holds a raw control character";
  }
  if (line.empty() || line.front() != '{')
    return "the line does not begin with an object";
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& failure) {
    return std::string("the line is not JSON: ") + failure.what();
  }
  if (std::string problem = checkMembers(parsed, expected); !problem.empty())
    return problem;
  try {
    // Dumping the parsed value again drops optional spaces, so {"a": true} comes back as
    // {"a":true} and no longer equals the line.
    if (parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) != line)
      return "the line is not compact JSON";
  } catch (const nlohmann::json::exception&) {
    return "the line does not serialise again";
  }
  return {};
}

}  // namespace

// The layout is a kind byte, a flags byte, then the strings. For example 00 00 02 68 69 is an
// interim case with the text "hi".
OutputCase decodeOutputCase(const uint8_t* data, size_t size) {
  Pieces input(data, size);
  OutputCase c;
  // The 7 is the number of enumerators in OutputKind; when a kind is added without raising it, the
  // last one is never chosen.
  c.kind = static_cast<OutputKind>(input.byte() % 7);
  c.flags = input.byte();
  if (c.kind == OutputKind::any)
    c.flags |= uint32_t{input.byte()} << 8;
  // For any, this asks for 0 to 16 strings, an even number. Input that ends early can still leave
  // a key without a value, which buildObject drops.
  const size_t wanted = c.kind == OutputKind::any ? 2 * (input.byte() % 9) : variableFields(c.kind);
  for (size_t i = 0; i < wanted && !input.empty(); ++i)
    c.strings.push_back(input.text());
  return c;
}

OutputObject buildObject(const OutputCase& c) {
  switch (c.kind) {
    case OutputKind::interim:
      return {{"type", std::string("interim")}, {"text", field(c, 0)}};
    case OutputKind::final:
      return {{"type", std::string("final")}, {"text", field(c, 0)}};
    case OutputKind::stopped:
      return {{"type", std::string("stopped")}};
    case OutputKind::error:
      return {{"type", std::string("error")}, {"message", field(c, 0)}};
    case OutputKind::probe:
      return {{"supported", (c.flags & 1) != 0}};
    case OutputKind::authorization:
      return {{"speechRecognition", field(c, 0)}};
    case OutputKind::any:
      break;
  }
  OutputObject object;
  for (size_t i = 0; i + 1 < c.strings.size(); i += 2) {
    // The bound on i / 2 keeps the shift below the 32 bits of flags. With flags 2 and the strings
    // a, b, c and an empty one, the result is a: "b" and c: false.
    const bool boolean = i / 2 < 32 && (c.flags >> (i / 2) & 1) != 0;
    if (boolean)
      object.emplace_back(c.strings[i], !c.strings[i + 1].empty());
    else
      object.emplace_back(c.strings[i], c.strings[i + 1]);
  }
  return object;
}

bool validUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t point = 0;
    uint32_t least = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07, least = 0x10000;
    } else {
      return false;  // a continuation byte, C0, C1 or F5 and above
    }
    // Checked before the following bytes are read, so a sequence cut off by the end, such as a
    // lone C3, fails here.
    if (bytes.size() - i < length)
      return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
      point = point << 6 | (next & 0x3F);
    }
    // These forms pass the bit patterns above: E0 80 80 decodes to 0, below its least 0x800; ED A0
    // 80 gives the surrogate D800; F4 90 80 80 gives 110000.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

std::string checkWritten(const OutputObject& object, const std::string& written) {
  if (!serializable(object))
    return written.empty() ? std::string() : "an object that cannot be serialised was written";
  if (written.empty())
    return "a serialisable object wrote nothing";
  if (written.back() != '\n')
    return "the line does not end in 0x0A";
  const std::string line = written.substr(0, written.size() - 1);
  if (line.find('\n') != std::string::npos)
    return "more than one line was written";
  return checkLine(line, members(object));
}

std::string checkOutput(const OutputCase& c) {
  const OutputObject object = buildObject(c);
  const std::string text = serialize(object);
  // An empty text can only mean failure, since even an object without members serialises to {}.
  if (serializable(object) ? text.empty() : !text.empty())
    return "serialize disagrees with the UTF-8 rules";
  // The line end is added so that checkWritten can judge this text by the same rules as the bytes
  // from emit.
  if (std::string problem = checkWritten(object, text.empty() ? text : text + "\n");
      !problem.empty())
    return "serialize: " + problem;

  StdoutCapture capture;
  if (!capture.ok())
    return "standard output could not be captured";
  // emitError builds its own object from the message, so the error case in buildObject has to keep
  // the same members for this check to hold.
  if (c.kind == OutputKind::error)
    emitError(field(c, 0));
  else
    emit(object);
  const std::string written = capture.take();
  if (std::string problem = checkWritten(object, written); !problem.empty())
    return "emit: " + problem;
  if (!text.empty() && written != text + "\n")
    return "emit wrote other bytes than serialize gives";
  return {};
}

}  // namespace tavrin::fuzz
