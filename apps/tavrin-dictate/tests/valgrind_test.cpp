// The helper's end-to-end runs under valgrind memcheck. Children are traced,
// so the re-executed worker, which does the work, runs under it as well: a
// memory error or a definite leak in either process gives status 97, which
// the wrapper passes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kMarker = "TAVRIN_DICTATE_DISCLAIMED";
constexpr int kMemoryError = 97;
// One second of the speech sample: PocketSphinx is slow under valgrind.
constexpr size_t kSpeechBytes = 32000;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// TAVRIN_VALGRIND holds the command, its words separated by spaces.
std::vector<std::string> valgrindCommand() {
  std::vector<std::string> words;
  std::istringstream command(variable("TAVRIN_VALGRIND"));
  for (std::string word; command >> word;)
    words.push_back(word);
  if (!words.empty())
    words.push_back("--trace-children=yes");
  return words;
}

ChildOptions underValgrind(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string> env) {
  ChildOptions options;
  options.argv = valgrindCommand();
  options.path = options.argv.empty() ? "" : options.argv.front();
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  return options;
}

ChildOptions realProgram(const std::vector<std::string>& args) {
  return underValgrind(variable("TAVRIN_DICTATE"), args,
                       withVariable(currentEnvironment(), kMarker, std::nullopt));
}

// Valgrind's own reports are the lines it marks with "==<pid>==".
bool hasValgrindReport(const std::string& errors) {
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("==", 0) == 0)
      return true;
  }
  return false;
}

std::string executableOf(pid_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : "";
}

class Valgrind : public testing::Test {
 protected:
  void SetUp() override {
    if (valgrindCommand().empty())
      GTEST_SKIP() << "TAVRIN_VALGRIND is not set: this build has no valgrind command";
  }
};

struct AnswerCase {
  const char* name;
  const char* option;
  std::string line;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class ValgrindAnswers : public Valgrind, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ValgrindAnswers, AreCleanAndUnchanged) {
  const AnswerCase& c = GetParam();
  const ChildResult result = runChild(realProgram({c.option}));
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.lines.size(), 1U);
  EXPECT_EQ(result.lines[0].text, c.line);
  EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Program, ValgrindAnswers,
                         testing::Values(AnswerCase{"Probe", "--probe", R"({"supported":true})"},
                                         AnswerCase{"Authorization", "--request-authorization",
                                                    R"({"speechRecognition":"authorized"})"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Real speech through the wrapper, the worker and PocketSphinx.
TEST_F(Valgrind, DictationOfRealSpeechIsClean) {
  const std::string speech = readFile(variable("TAVRIN_TEST_SPEECH_SAMPLE"));
  ASSERT_GE(speech.size(), kSpeechBytes);
  Child child(realProgram({}));
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.write(speech.substr(0, kSpeechBytes)));
  ASSERT_TRUE(child.waitForLine([](const std::string&) { return true; }));
  // The worker has written that line, so it runs now; it must be traced.
  const std::vector<pid_t> workers = childrenOf(child.pid());
  ASSERT_EQ(workers.size(), 1U);
  EXPECT_NE(executableOf(workers.front()).find("memcheck"), std::string::npos)
      << "the worker runs " << executableOf(workers.front()) << ", not under valgrind";
  const ChildResult result = child.finish();
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_FALSE(stream.interims.empty());
  EXPECT_NE(stream.finalText, "");
}

// The session's other paths on the scripted recogniser: results during and
// after the audio, a failed conversion, a failed results sequence, a failed
// finalization, no converter, and a failed setup.
struct ScriptCase {
  const char* name;
  nlohmann::json script;
  int chunks;
  int status;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

class ValgrindScripted : public Valgrind, public testing::WithParamInterface<ScriptCase> {};

TEST_P(ValgrindScripted, SessionIsClean) {
  const ScriptCase& c = GetParam();
  const ChildResult result = runChild(
      underValgrind(variable("TAVRIN_SCRIPTED_DICTATE"), {"session"},
                    withVariable(currentEnvironment(), "TAVRIN_TEST_SCRIPT", c.script.dump())),
      std::string(static_cast<size_t>(c.chunks) * 3200, '\x01'));
  EXPECT_EQ(result.status, c.status);
  EXPECT_FALSE(hasValgrindReport(result.errors)) << result.errors;
  EXPECT_EQ(result.unterminated, "");
  const Stream stream = summarize(result);
  EXPECT_EQ(stream.stopped, c.status == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Session, ValgrindScripted,
    testing::Values(ScriptCase{"ResultsConversionErrorAndStreamFailure",
                               {{"results",
                                 {{{"text", "one"}, {"final", true}, {"after", 1}},
                                  {{"text", " tw"}, {"after", 2}}}},
                                {"convertErrorChunk", 3},
                                {"endKind", "fail"},
                                {"endAfter", 3},
                                {"format", {{"rate", 48000.0}, {"type", "float32"}}}},
                               5,
                               0},
                    ScriptCase{"FinalizationFailsWithoutConverter",
                               {{"converter", "none"},
                                {"finalizeResults", {{{"text", "late"}, {"final", true}}}},
                                {"finalizeError", "scripted"}},
                               2,
                               0},
                    ScriptCase{"SetupFails", {{"reserveThrows", "scripted"}}, 2, 1}),
    [](const auto& test) { return std::string(test.param.name); });

// The check itself: a program that loses a block is caught.
TEST_F(Valgrind, DefiniteLeakGivesItsStatus) {
  const ChildResult result =
      runChild(underValgrind(variable("TAVRIN_SCRIPTED_DICTATE"), {"leak"}, currentEnvironment()));
  EXPECT_EQ(result.status, kMemoryError);
  EXPECT_NE(result.errors.find("definitely lost"), std::string::npos) << result.errors;
}

}  // namespace
}  // namespace tavrin::test
