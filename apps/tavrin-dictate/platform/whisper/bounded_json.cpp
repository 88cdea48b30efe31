/*
 * Runs nlohmann's parser with a callback that throws as soon as a container opens too deep, and
 * turns that and syntax errors into text.
 */
#include "platform/whisper/bounded_json.hpp"

namespace tavrin::platform::whisper {

namespace {
struct TooDeep {};
}  // namespace

std::variant<nlohmann::json, std::string> parseBoundedJson(std::string_view text, int maxDepth) {
  using nlohmann::json;
  try {
    return json::parse(text, [maxDepth](int depth, json::parse_event_t event, json&) {
      // `depth` is that of the container's parent: 0 for the top level.
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= maxDepth)
        throw TooDeep{};
      // Keeps the value; false would silently drop it. With maxDepth 2, [[1]] passes and [[[1]]]
      // throws.
      return true;
    });
  } catch (const TooDeep&) {
    return "nested more than " + std::to_string(maxDepth) + " deep";
  } catch (const json::exception& e) {
    return std::string("not JSON: ") + e.what();
  }
}

}  // namespace tavrin::platform::whisper
