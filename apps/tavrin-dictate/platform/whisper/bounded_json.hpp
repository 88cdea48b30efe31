// JSON of a model's files, parsed with a bound on its nesting, so that a
// damaged file cannot make the parser's stacks grow with its length.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::platform::whisper {

// The document, or a description of why it is not JSON or nests containers
// more than `maxDepth` deep (the top level counts as one).
std::variant<nlohmann::json, std::string> parseBoundedJson(std::string_view text, int maxDepth);

}  // namespace tavrin::platform::whisper
