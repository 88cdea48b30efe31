// The dictation session on a scripted recogniser, run as a real process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"

namespace tavrin::test {
namespace {

// An unset variable gives an empty path, because a std::string cannot be built from the null
// pointer that getenv returns.
std::string workerPath() {
  const char* path = std::getenv("TAVRIN_SCRIPTED_DICTATE");
  return path ? path : "";
}

// What one run of the worker left behind: the result holds its exit status and output lines, the
// stream is what summarize makes of them, and the log tells which platform calls were made and in
// which order, which the output alone cannot show.
struct ScriptedRun {
  ChildResult result;
  Stream stream;
  std::vector<std::string> log;  // the scripted platform's calls
};

// Trips only on a hang: a healthy run ends in well under a second.
constexpr std::chrono::seconds kHangBound{60};

// Runs the worker once to its end. The script travels in the environment and the audio through
// standard input, so a test only states both and then checks the returned record. Standard error
// is split into lines that countLog and the chunking tests match by prefix.
ScriptedRun runScripted(const nlohmann::json& script, const std::string& input,
                        const std::string& mode = "session") {
  ChildOptions options;
  options.path = workerPath();
  options.argv = {options.path, mode};
  options.env = withVariable(currentEnvironment(), "TAVRIN_TEST_SCRIPT", script.dump());
  options.ownProcessGroup = true;
  ScriptedRun run;
  Child child(options);
  child.write(input);
  run.result = child.finishWithin(kHangBound);
  run.stream = summarize(run.result);
  std::istringstream log(run.result.errors);
  for (std::string line; std::getline(log, line);)
    run.log.push_back(line);
  run.result.errors.clear();  // the log is the scripted platform's, not the session's
  return run;
}

// Silent audio of the given number of chunks. The default of 3200 bytes is 1600 samples of two
// bytes, which is the full chunk that appears in the log as "convert 1600 2624"; chunks(2) is
// therefore 6400 bytes and gives two conversions.
std::string chunks(int count, size_t bytes = 3200) {
  return std::string(count * bytes, '\0');
}

// Counts by the start of the line, since most calls log their arguments after their name: "input"
// matches "input 1600 0 0". A prefix that also begins another call's line needs its trailing
// space, as "reserve " does to leave out "reserved".
size_t countLog(const ScriptedRun& run, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(run.log.begin(), run.log.end(), [&](const auto& line) {
    return line.rfind(prefix, 0) == 0;
  }));
}

// One entry of a script's result list. The object goes to the worker as it stands, so its keys
// have to be those that the script parser reads.
nlohmann::json result(const std::string& text, bool isFinal, int after = 0) {
  return {{"text", text}, {"final", isFinal}, {"after", after}};
}

// A text given as hex bytes: one that is not valid UTF-8.
nlohmann::json bytesResult(const std::string& hex, bool isFinal) {
  // The bytes travel as hex digits because runScripted serialises the script with dump(), which
  // throws on a string that is not valid UTF-8. "ff" can never occur in UTF-8, and "e282" is a
  // three-byte character without its last byte.
  return {{"hex", hex}, {"final", isFinal}};
}

// The first two lists are played by the scripted recogniser, the second of them during
// finalization; the last two fields are what the session must write in answer, with interims in
// order and repeats included.
struct ResultCase {
  const char* name;
  nlohmann::json results;
  nlohmann::json finalizeResults;
  std::vector<std::string> interims;
  std::string finalText;
};

// GoogleTest finds this overload by the type of its argument and uses it in failure messages;
// without it a case would be shown as a dump of its raw bytes.
void PrintTo(const ResultCase& c, std::ostream* os) {
  *os << c.name;
}

class ResultSequences : public testing::TestWithParam<ResultCase> {};

// The interims are compared as a whole list, so a missing, additional or reordered one fails the
// case just as a wrong text does.
TEST_P(ResultSequences, BecomeInterimsAndOneFinal) {
  const ResultCase& c = GetParam();
  const ScriptedRun run =
      runScripted({{"results", c.results}, {"finalizeResults", c.finalizeResults}}, chunks(2));
  expectCleanEnding(run.result, run.stream);
  EXPECT_EQ(run.stream.interims, c.interims);
  EXPECT_EQ(run.stream.finalText, c.finalText);
  EXPECT_TRUE(run.stream.errors.empty());
}

// Final texts accumulate, while a volatile text stands after them only until the next result
// replaces it. In the first case "hel" gives way to "hello", the final "hello" is then fixed, and
// " wor" follows it as "hello wor". That last text was never made final and still belongs to the
// final text. An empty final removes the volatile " b", which takes the interim from "a b" back to
// "a".
INSTANTIATE_TEST_SUITE_P(
    Session, ResultSequences,
    testing::Values(ResultCase{"VolatileThenFinalThenVolatile",
                               {result("hel", false), result("hello", false), result("hello", true),
                                result(" wor", false)},
                               nlohmann::json::array(),
                               {"hel", "hello", "hello", "hello wor"},
                               "hello wor"},
                    ResultCase{"FinalsJoinWithNothingBetween",
                               {result("a", true), result("b", true)},
                               nlohmann::json::array(),
                               {"a", "ab"},
                               "ab"},
                    ResultCase{"EmptyFinalClearsVolatile",
                               {result("a", true), result(" b", false), result("", true)},
                               nlohmann::json::array(),
                               {"a", "a b", "a"},
                               "a"},
                    ResultCase{"FinalTextsKeepTheirOwnSpacing",
                               {result("Hello.", true), result(" How are you", true)},
                               nlohmann::json::array(),
                               {"Hello.", "Hello. How are you"},
                               "Hello. How are you"},
                    ResultCase{"ResultsOfFinalizationReachTheFinalText",
                               {result("hello", true, 1)},
                               {result(" world", true)},
                               {"hello", "hello world"},
                               "hello world"},
                    // The interim holding the invalid bytes cannot be written;
                    // the final that replaces them can.
                    ResultCase{"TextThatIsNotUtf8IsLeftOut",
                               {result("a", true), bytesResult("ff", false), result(" b", true)},
                               nlohmann::json::array(),
                               {"a", "a b"},
                               "a b"},
                    ResultCase{"EscapedCharactersStayOneLine",
                               {result("say \"hi\"\\\nthere\t\u00fc\u20ac/", true)},
                               nlohmann::json::array(),
                               {"say \"hi\"\\\nthere\t\u00fc\u20ac/"},
                               "say \"hi\"\\\nthere\t\u00fc\u20ac/"}),
    [](const auto& test) { return std::string(test.param.name); });

// A final text that cannot be serialised is not written; the run still
// ends with "stopped" and status 0.
TEST(Session, UnwritableFinalStillEndsWithStopped) {
  // The second result makes the whole text "a" followed by the bytes e2 82. Neither the interim
  // nor the final line can carry that, so the first interim is the only text that gets out.
  const ScriptedRun run =
      runScripted({{"results", {result("a", true), bytesResult("e282", false)}}}, chunks(2));
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.unterminated, "");
  EXPECT_EQ(run.stream.interims, std::vector<std::string>{"a"});
  EXPECT_EQ(run.stream.finals, 0);
  EXPECT_EQ(run.stream.stopped, 1);
  // Stops the test here when nothing was written, because back() on an empty vector is undefined.
  ASSERT_FALSE(run.result.lines.empty());
  EXPECT_EQ(run.result.lines.back().text, R"({"type":"stopped"})");
}

// Without input there is no chunk to convert or analyze, yet the ending has the same two lines as
// any other healthy run, so a reader can wait for "stopped" in either case.
TEST(Session, NoAudioGivesEmptyFinalThenStopped) {
  const ScriptedRun run = runScripted(nlohmann::json::object(), "");
  expectCleanEnding(run.result, run.stream);
  ASSERT_EQ(run.result.lines.size(), 2U);
  // The lines are compared as exact text, which also fixes the order of the keys: nlohmann::json
  // sorts them by name, so "text" comes before "type".
  EXPECT_EQ(run.result.lines[0].text, R"({"text":"","type":"final"})");
  EXPECT_EQ(run.result.lines[1].text, R"({"type":"stopped"})");
  EXPECT_EQ(countLog(run, "input"), 0U);
}

// The message is the complete text of the error line, with the prefix that all setup failures
// share.
struct SetupFailure {
  const char* name;
  nlohmann::json script;
  std::string message;
};

void PrintTo(const SetupFailure& c, std::ostream* os) {
  *os << c.name;
}

class SetupFailures : public testing::TestWithParam<SetupFailure> {};

// Three chunks are offered to show that a failed setup hands none of them to the analyzer. The
// error is the sole line of the output: neither a final nor a "stopped" follows it, and status 1
// tells the failure from a normal end.
TEST_P(SetupFailures, WriteOneErrorAndExitOne) {
  const SetupFailure& c = GetParam();
  const ScriptedRun run = runScripted(c.script, chunks(3));
  EXPECT_EQ(run.result.status, 1);
  ASSERT_EQ(run.result.lines.size(), 1U);
  EXPECT_EQ(run.stream.errors, std::vector<std::string>{c.message});
  EXPECT_EQ(run.stream.stopped, 0);
  EXPECT_EQ(countLog(run, "input"), 0U);
}

// Each script breaks one step of setup and leaves the others at their defaults. Locales are
// compared exactly, so "en-us" does not satisfy "en-US". An installation can fail only when one is
// requested, which is why that case sets two keys. A reservation that throws is reported in the
// same form as one that returns an error.
INSTANTIATE_TEST_SUITE_P(
    Session, SetupFailures,
    testing::Values(SetupFailure{"LocaleMissing",
                                 {{"locales", {"fr-FR", "en-GB"}}},
                                 "speech setup failed: locale en-US unsupported"},
                    SetupFailure{"LocaleDiffersInCase",
                                 {{"locales", {"en-us"}}},
                                 "speech setup failed: locale en-US unsupported"},
                    SetupFailure{"NoLocales",
                                 {{"locales", nlohmann::json::array()}},
                                 "speech setup failed: locale en-US unsupported"},
                    SetupFailure{"AssetQueryFails",
                                 {{"assetError", "inventory offline"}},
                                 "speech setup failed: inventory offline"},
                    SetupFailure{
                        "InstallationFails",
                        {{"installRequest", true}, {"installError", "install the model package"}},
                        "speech setup failed: install the model package"},
                    SetupFailure{"ReservationFails",
                                 {{"reserveError", "too many reservations"}},
                                 "speech setup failed: too many reservations"},
                    SetupFailure{"ReservationThrows",
                                 {{"reserveThrows", "reservation crashed"}},
                                 "speech setup failed: reservation crashed"},
                    SetupFailure{"NoAudioFormat",
                                 {{"format", nullptr}},
                                 "speech setup failed: no compatible audio format"},
                    SetupFailure{"AnalyzerStartFails",
                                 {{"startError", "analyzer busy"}},
                                 "speech setup failed: analyzer busy"}),
    [](const auto& test) { return std::string(test.param.name); });

// Fixes the order of the steps, installation first. The log has to prove it, since the error line
// would read the same if the locales had been queried before.
TEST(Session, FailedInstallationEndsSetupBeforeLocalesAreRead) {
  const ScriptedRun run = runScripted({{"installRequest", true}, {"installError", "no"}}, "");
  EXPECT_EQ(countLog(run, "install"), 1U);
  EXPECT_EQ(countLog(run, "locales"), 0U);
}

TEST(Session, SuccessfulInstallationGoesOn) {
  const ScriptedRun run = runScripted({{"installRequest", true}}, "");
  expectCleanEnding(run.result, run.stream);
  EXPECT_EQ(countLog(run, "install"), 1U);
}

// The first run holds a reservation for "en-us", which differs in case and so does not count as
// one for "en-US"; the session must make its own.
TEST(Session, ReservesOnlyWhenNotReserved) {
  const ScriptedRun unreserved = runScripted({{"reserved", {"fr-FR", "en-us"}}}, "");
  EXPECT_EQ(countLog(unreserved, "reserve en-US"), 1U);
  const ScriptedRun reserved = runScripted({{"reserved", {"fr-FR", "en-US"}}}, "");
  // The space at the end matters: the query for the existing reservations is logged as "reserved"
  // and would be counted without it.
  EXPECT_EQ(countLog(reserved, "reserve "), 0U);
  expectCleanEnding(reserved.result, reserved.stream);
}

// A failure of the results sequence costs only the results after it. Setup is over by then, so the
// run keeps reading audio and ends with status 0, unlike the setup failures above.
TEST(Session, FailingResultsSequenceReportsOnceAndTheRunGoesOn) {
  const ScriptedRun run =
      runScripted({{"results", {result("one", true, 1), result(" two", false, 2)}},
                   {"endKind", "fail"},
                   {"endAfter", 2},
                   {"endText", "decoder lost"}},
                  chunks(5));
  expectCleanEnding(run.result, run.stream);
  EXPECT_EQ(run.stream.errors, std::vector<std::string>{"transcriber stream error: decoder lost"});
  // " two" was still volatile when the sequence failed, and it is kept all the same.
  EXPECT_EQ(run.stream.finalText, "one two");
  EXPECT_EQ(countLog(run, "input"), 5U);  // later audio still reached the analyzer
}

// Differs from the failing sequence in its end kind: a cancellation is an expected end and must
// leave no error line, while the text received before it is kept.
TEST(Session, CancelledResultsSequenceEndsQuietly) {
  const ScriptedRun run = runScripted(
      {{"results", {result("one", true, 1)}}, {"endKind", "cancel"}, {"endAfter", 2}}, chunks(4));
  expectCleanEnding(run.result, run.stream);
  EXPECT_TRUE(run.stream.errors.empty());
  EXPECT_EQ(run.stream.interims, std::vector<std::string>{"one"});
  EXPECT_EQ(run.stream.finalText, "one");
}

// All four chunks are converted and the second fails, so three reach the analyzer and one error
// line is written.
TEST(Session, ConversionErrorDropsOnlyItsChunk) {
  const ScriptedRun run =
      runScripted({{"convertErrorChunk", 2}, {"convertErrorText", "bad rate"}}, chunks(4));
  expectCleanEnding(run.result, run.stream);
  EXPECT_EQ(run.stream.errors, std::vector<std::string>{"audio convert failed: bad rate"});
  EXPECT_EQ(countLog(run, "convert"), 4U);
  EXPECT_EQ(countLog(run, "input"), 3U);
}

// The converter can report a failed status without an error to describe it. With no text to pass
// on, the session writes no line; the first of three chunks is lost and two go on.
TEST(Session, ConversionErrorStatusWithoutErrorDropsSilently) {
  const ScriptedRun run = runScripted({{"convertStatusErrorChunk", 1}}, chunks(3));
  expectCleanEnding(run.result, run.stream);
  EXPECT_TRUE(run.stream.errors.empty());
  EXPECT_EQ(countLog(run, "input"), 2U);
}

// A missing converter is not a setup failure: the session still takes the input to its end and
// finishes with an empty final text.
TEST(Session, WithoutConverterAllAudioIsDropped) {
  const ScriptedRun run = runScripted({{"converter", "none"}}, chunks(3));
  expectCleanEnding(run.result, run.stream);
  EXPECT_EQ(countLog(run, "input"), 0U);
  EXPECT_EQ(run.stream.finalText, "");
}

// The error of finalization must not surface as an error line, and one "finalize" in the log shows
// that the call is not repeated.
TEST(Session, FailedFinalizationStillEndsWithFinalAndStopped) {
  const ScriptedRun run =
      runScripted({{"results", {result("kept", true, 1)}}, {"finalizeError", "late"}}, chunks(2));
  expectCleanEnding(run.result, run.stream);
  EXPECT_TRUE(run.stream.errors.empty());
  EXPECT_EQ(countLog(run, "finalize"), 1U);
}

// An exception that escapes a platform call ends the run as that stage's
// own failure does: setup with its error line and status 1, the results
// task with a stream error, a conversion by dropping its chunk, and
// finalization by being discarded. None leaves the process running.
struct ThrowCase {
  const char* name;
  // The start of the log line of the call that has to throw; the test searches the log for the
  // same text.
  const char* throwAt;
  const char* kind;  // "std", or "other" for a value that is no std::exception
  int status;
  std::vector<std::string> errors;
  // Serves as the expected number of finals too, since a run writes either both closing lines or
  // neither.
  int stopped;
  size_t inputs;  // chunks that reached the analyzer, of three
};

void PrintTo(const ThrowCase& c, std::ostream* os) {
  *os << c.name;
}

class EscapingExceptions : public testing::TestWithParam<ThrowCase> {};

// One body covers two kinds of ending. Exceptions in setup leave a single error line and status 1;
// those in later stages let the run close with its final and "stopped" and status 0.
TEST_P(EscapingExceptions, EndTheRunAsTheirStageFails) {
  const ThrowCase& c = GetParam();
  const ScriptedRun run = runScripted(
      {{"results", {result("kept", true, 1)}}, {"throwAt", c.throwAt}, {"throwKind", c.kind}},
      chunks(3));
  EXPECT_FALSE(run.result.hung) << "the run did not end";
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.unterminated, "");
  // Without this check a misspelt call name could pass unnoticed: the finalization cases expect no
  // error, status 0 and all three inputs, which is also what a run without any exception gives.
  EXPECT_GE(countLog(run, c.throwAt), 1U) << "the call that throws was not reached";
  EXPECT_EQ(run.stream.errors, c.errors);
  EXPECT_EQ(run.stream.stopped, c.stopped);
  EXPECT_EQ(run.stream.finals, c.stopped);
  if (c.stopped == 1)
    EXPECT_TRUE(run.stream.endsWithFinalThenStopped);
  else
    EXPECT_EQ(run.result.lines.size(), 1U);
  EXPECT_EQ(countLog(run, "input"), c.inputs);
}

// The thrown std::exception carries the text in kThrown, which must arrive in the error line after
// the prefix of its stage. A value of another type has no text to read, and kUnknown takes its
// place.
const std::string kSetupFailed = "speech setup failed: ";
const std::string kThrown = "scripted exception";
const std::string kUnknown = "an unknown failure";

// The conversion cases name a call that every one of the three full chunks makes in the same form,
// yet they expect one error and two inputs: the exception is thrown once, and the session converts
// the remaining chunks after it.
INSTANTIATE_TEST_SUITE_P(
    Session, EscapingExceptions,
    testing::Values(
        ThrowCase{"Transcriber", "transcriber en-US", "std", 1, {kSetupFailed + kThrown}, 0, 0},
        ThrowCase{"AssetQuery", "asset query", "std", 1, {kSetupFailed + kThrown}, 0, 0},
        ThrowCase{"Locales", "locales", "std", 1, {kSetupFailed + kThrown}, 0, 0},
        ThrowCase{"ReservedLocales", "reserved", "std", 1, {kSetupFailed + kThrown}, 0, 0},
        ThrowCase{"AudioFormat", "format", "std", 1, {kSetupFailed + kThrown}, 0, 0},
        ThrowCase{"AnalyzerStart", "analyzer start", "std", 1, {kSetupFailed + kThrown}, 0, 0},
        ThrowCase{"SetupUnknown", "locales", "other", 1, {kSetupFailed + kUnknown}, 0, 0},
        ThrowCase{"Results", "results", "std", 0, {"transcriber stream error: " + kThrown}, 1, 3},
        ThrowCase{"ResultsUnknown",
                  "results",
                  "other",
                  0,
                  {"transcriber stream error: " + kUnknown},
                  1,
                  3},
        ThrowCase{"Conversion",
                  "convert 1600 2624",
                  "std",
                  0,
                  {"audio convert failed: " + kThrown},
                  1,
                  2},
        ThrowCase{"ConversionUnknown",
                  "convert 1600 2624",
                  "other",
                  0,
                  {"audio convert failed: " + kUnknown},
                  1,
                  2},
        ThrowCase{"Finalization", "finalize", "std", 0, {}, 1, 3},
        ThrowCase{"FinalizationUnknown", "finalize", "other", 0, {}, 1, 3}),
    [](const auto& test) { return std::string(test.param.name); });

// The script matters here for the analyzer's audio format; the input is given as raw bytes so that
// a case can end in the middle of a chunk or of a sample.
struct ChunkCase {
  const char* name;
  nlohmann::json script;
  std::string input;
  std::vector<std::string> converts;  // "convert <input frames> <output capacity>"
  std::vector<std::string> inputs;    // "input <frames> <first> <last>"
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.name;
}

class Chunking : public testing::TestWithParam<ChunkCase> {};

// Splits the log into conversions and inputs and compares each list in order. How the two kinds of
// line alternate is not checked.
TEST_P(Chunking, WrapsAndSizesEachChunk) {
  const ChunkCase& c = GetParam();
  const ScriptedRun run = runScripted(c.script, c.input);
  expectCleanEnding(run.result, run.stream);
  std::vector<std::string> converts, inputs;
  for (const std::string& line : run.log) {
    if (line.rfind("convert", 0) == 0)
      converts.push_back(line);
    if (line.rfind("input", 0) == 0)
      inputs.push_back(line);
  }
  EXPECT_EQ(converts, c.converts);
  EXPECT_EQ(inputs, c.inputs);
}

// Takes int because 0xff in a braced list of char would be a narrowing conversion where char is
// signed. It also allows zero bytes, at which a plain string literal would be cut short.
std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int value : values)
    text.push_back(static_cast<char>(value));
  return text;
}

// The output capacity is the number of input frames scaled to the analyzer's rate, plus 1024. A
// full chunk gives 1600 + 1024 = 2624 at the default rate and 800 + 1024 = 1824 at 8000, half the
// input's rate. The tail of 1001 bytes holds 500 whole samples, hence 1524, and its odd byte is
// dropped. A lone byte makes no sample, so no conversion is attempted. The bytes 01 00 ff ff are
// the samples 1 and -1, low byte first.
INSTANTIATE_TEST_SUITE_P(
    Session, Chunking,
    testing::Values(ChunkCase{"FullChunkThenOddTail",
                              nlohmann::json::object(),
                              chunks(1) + std::string(1001, '\0'),
                              {"convert 1600 2624", "convert 500 1524"},
                              {"input 1600 0 0", "input 500 0 0"}},
                    ChunkCase{"LittleEndianSamples",
                              nlohmann::json::object(),
                              bytes({0x01, 0x00, 0xff, 0xff}),
                              {"convert 2 1026"},
                              {"input 2 1 -1"}},
                    ChunkCase{"OneByteIsDropped", nlohmann::json::object(), bytes({0x01}), {}, {}},
                    ChunkCase{"LowerAnalyzerRate",
                              {{"format", {{"rate", 8000}}}},
                              chunks(1),
                              {"convert 1600 1824"},
                              // The resampler's delay holds back all of a first chunk;
                              // the empty output is queued all the same.
                              {"input 0"}}),
    [](const auto& test) { return std::string(test.param.name); });

// Lines beyond one pipe's capacity, on a blocking and on a non-blocking
// standard output: each arrives whole, none cut short or lost.
class ConcurrentEmitters : public testing::TestWithParam<bool> {};

// Eight threads write 60 lines each, 480 in all, and every line is longer than 70000 bytes.
// Writing one therefore takes several steps, between which another thread could get in if emit did
// not keep its line together.
TEST_P(ConcurrentEmitters, NeverInterleaveLines) {
  constexpr int kThreads = 8, kLines = 60, kBytes = 70000;  // beyond one pipe write
  ChildOptions options;
  options.path = workerPath();
  options.nonBlockingOutput = GetParam();
  options.argv = {options.path, "emitters", std::to_string(kThreads), std::to_string(kLines),
                  std::to_string(kBytes)};
  const ChildResult run = runChild(options);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.unterminated, "");
  ASSERT_EQ(run.lines.size(), size_t{kThreads * kLines});
  std::set<std::string> seen;
  for (const OutputLine& line : run.lines) {
    // Parses without exceptions, so a torn line becomes a discarded value that fails the next
    // check with its first 80 characters shown, rather than ending the test by a throw.
    const nlohmann::json event = nlohmann::json::parse(line.text, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line.text.substr(0, 80);
    const std::string text = event.value("text", "");
    // Finds the colon that ends the line number. In "3:17:ddd" the first is at 1 and the second at
    // 4, so "3:17" identifies the line and the filling starts at 5.
    const size_t second = text.find(':', text.find(':') + 1);
    ASSERT_NE(second, std::string::npos);
    // stoi stops at the first colon and yields the thread alone, from which the expected letter
    // follows: thread 3 fills with 'd'.
    const int thread = std::stoi(text);
    EXPECT_EQ(text.substr(second + 1), std::string(kBytes, static_cast<char>('a' + thread % 26)));
    seen.insert(text.substr(0, second));
  }
  // Together with the line count this shows that no line came twice in the place of a lost one.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

INSTANTIATE_TEST_SUITE_P(Session, ConcurrentEmitters, testing::Bool(), [](const auto& test) {
  return std::string(test.param ? "NonBlockingOutput" : "BlockingOutput");
});

struct AuthorizationCase {
  int status;
  std::string line;
  int exitStatus;
};

// The cases carry no name and their suite has no naming function, so the status printed here is
// what identifies a failing one.
void PrintTo(const AuthorizationCase& c, std::ostream* os) {
  *os << "status " << c.status;
}

class Authorization : public testing::TestWithParam<AuthorizationCase> {};

// The mode replaces the session, so the answer is the only output and no final or "stopped"
// follows.
TEST_P(Authorization, AnswersWithOneLineAndItsStatus) {
  const AuthorizationCase& c = GetParam();
  const ScriptedRun run = runScripted({{"authorization", c.status}}, "", "authorization");
  EXPECT_EQ(run.result.status, c.exitStatus);
  ASSERT_EQ(run.result.lines.size(), 1U);
  EXPECT_EQ(run.result.lines[0].text, c.line);
  EXPECT_EQ(run.result.unterminated, "");
}

// Only status 3 exits with 0, so a caller can rely on the exit status without reading the line.
// The values 4 and -1 lie on either side of the known range and must both come out as "unknown"
// rather than as a neighbouring name.
INSTANTIATE_TEST_SUITE_P(
    Session, Authorization,
    testing::Values(AuthorizationCase{0, R"({"speechRecognition":"not-determined"})", 1},
                    AuthorizationCase{1, R"({"speechRecognition":"denied"})", 1},
                    AuthorizationCase{2, R"({"speechRecognition":"restricted"})", 1},
                    AuthorizationCase{3, R"({"speechRecognition":"authorized"})", 0},
                    AuthorizationCase{4, R"({"speechRecognition":"unknown"})", 1},
                    AuthorizationCase{-1, R"({"speechRecognition":"unknown"})", 1}));

}  // namespace
}  // namespace tavrin::test
