// Reading the helper's JSON lines back in tests.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace tavrin::test {

// Every line parsed; a line that is not one of the helper's objects (an
// object of string and boolean values with a known "type") fails the test.
std::vector<nlohmann::json> parseEvents(const ChildResult& result);

struct Stream {
  std::vector<std::string> interims;  // texts, in order
  std::vector<std::string> errors;    // messages, in order
  int finals = 0;
  std::string finalText;
  bool endsWithFinalThenStopped = false;  // the last two lines
  int stopped = 0;
  std::vector<bool> interimBeforeInputClosed;
};

Stream summarize(const ChildResult& result);

// Exit status 0, nothing on standard error, no partial line, exactly one
// "final" directly followed by the one "stopped" as the last two lines.
void expectCleanEnding(const ChildResult& result, const Stream& stream);

}  // namespace tavrin::test
