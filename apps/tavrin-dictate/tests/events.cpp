/*
 * Turns the helper's captured output lines into JSON events and condenses them into counts and
 * texts that tests can assert on. Parsing checks each line's shape with non-fatal expectations, so
 * one bad line fails the test without stopping the pass. The ending check needs both the raw
 * result and the summary made from it.
 */
#include "events.hpp"

#include <gtest/gtest.h>

namespace tavrin::test {

namespace {

bool knownShape(const nlohmann::json& event) {
  if (!event.is_object())
    return false;
  for (const auto& [key, value] : event.items()) {
    if (!value.is_string() && !value.is_boolean())
      return false;
  }
  if (!event.contains("type"))
    return event.size() == 1 &&
           (event.contains("supported") || event.contains("speechRecognition"));
  // A "type" that is not a string becomes "", which matches no branch below and is rejected.
  const std::string type = event["type"].is_string() ? event["type"].get<std::string>() : "";
  if (type == "interim" || type == "final")
    return event.size() == 2 && event.contains("text") && event["text"].is_string();
  if (type == "error")
    return event.size() == 2 && event.contains("message") && event["message"].is_string();
  return type == "stopped" && event.size() == 1;
}

}  // namespace

std::vector<nlohmann::json> parseEvents(const ChildResult& result) {
  std::vector<nlohmann::json> events;
  for (const OutputLine& line : result.lines) {
    // With exceptions off, malformed text yields a discarded value, which is no object and so
    // fails the shape check.
    nlohmann::json event = nlohmann::json::parse(line.text, nullptr, false);
    EXPECT_TRUE(knownShape(event)) << "unexpected line: " << line.text;
    // JSON counts a carriage return as whitespace, so parsing alone would accept a CRLF ending.
    EXPECT_EQ(line.text.find('\r'), std::string::npos);
    // Kept even when the checks failed, so that event i still belongs to line i, as summarize
    // relies on.
    events.push_back(std::move(event));
  }
  return events;
}

Stream summarize(const ChildResult& result) {
  Stream stream;
  const std::vector<nlohmann::json> events = parseEvents(result);
  for (size_t i = 0; i < events.size(); ++i) {
    const nlohmann::json& event = events[i];
    const std::string type = event.value("type", "");
    if (type == "interim") {
      stream.interims.push_back(event.value("text", ""));
      stream.interimBeforeInputClosed.push_back(result.lines[i].beforeInputClosed);
    } else if (type == "error") {
      stream.errors.push_back(event.value("message", ""));
    } else if (type == "final") {
      ++stream.finals;
      stream.finalText = event.value("text", "");
    } else if (type == "stopped") {
      ++stream.stopped;
    }
  }
  const size_t n = events.size();
  // The size test comes first because n is unsigned: with one event, n - 2 would wrap around.
  stream.endsWithFinalThenStopped = n >= 2 && events[n - 2].value("type", "") == "final" &&
                                    events[n - 1].value("type", "") == "stopped";
  return stream;
}

void expectCleanEnding(const ChildResult& result, const Stream& stream) {
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.unterminated, "");
  EXPECT_EQ(stream.finals, 1);
  EXPECT_EQ(stream.stopped, 1);
  EXPECT_TRUE(stream.endsWithFinalThenStopped);
}

}  // namespace tavrin::test
