// The real tavrin-dictate as a child process: options, the marker, the
// re-execution and every exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"

namespace tavrin::test {
namespace {

// The value of this variable selects the role: exactly "1" makes the process do the requested work
// itself, and anything else makes it a wrapper that starts argument 0 again with the value set to
// "1". Tests pass "1" to observe a mode directly and leave it out to go through both processes.
constexpr const char* kMarker = "TAVRIN_DICTATE_DISCLAIMED";
const std::string kProbeLine = "{\"supported\":true}\n";

// An unset variable becomes an empty path, because building a std::string from a null pointer is
// undefined behaviour.
std::string programPath() {
  const char* path = std::getenv("TAVRIN_DICTATE");
  return path ? path : "";
}

std::string speechSample() {
  const char* path = std::getenv("TAVRIN_TEST_SPEECH_SAMPLE");
  return readFile(path ? path : "");
}

// The path and argument 0 start out equal but are separate fields. Tests overwrite argv[0] alone,
// so the real program is still executed while its re-execution is aimed at something else.
ChildOptions program(std::vector<std::string> args, std::optional<std::string> marker = {}) {
  ChildOptions options;
  options.path = programPath();
  options.argv = {options.path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = withVariable(currentEnvironment(), kMarker, marker);
  return options;
}

// Gives complete lines their newline back and appends the unterminated rest as it is, so comparing
// with an expected text also catches a missing final newline or stray bytes after it.
std::string allOutput(const ChildResult& result) {
  std::string text;
  for (const OutputLine& line : result.lines)
    text += line.text + "\n";
  return text + result.unterminated;
}

class ProbeArguments : public testing::TestWithParam<std::vector<std::string>> {};

// The parameters put the option alone, in the middle and last, beside unknown words and the
// authorization option: the probe wins wherever it stands.
TEST_P(ProbeArguments, WriteExactlyTheProbeLine) {
  const ChildResult result = runChild(program(GetParam()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(allOutput(result), kProbeLine);
  // Eighteen characters of JSON and one newline. The count pins the length independently of the
  // shared constant.
  EXPECT_EQ(allOutput(result).size(), 19U);
  EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Program, ProbeArguments,
    testing::Values(std::vector<std::string>{"--probe"},
                    std::vector<std::string>{"words", "--probe", "--request-authorization"},
                    std::vector<std::string>{"--request-authorization", "x=y", "--probe"}));

// Near misses of an option are ignored: the run is a dictation run.
class NotAnOption : public testing::TestWithParam<std::string> {};

// No audio is supplied, so a dictation run has to end cleanly with an empty final text. A near
// miss taken for an option would give that mode's single line instead.
TEST_P(NotAnOption, RunsDictation) {
  const ChildResult result = runChild(program({GetParam()}));
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_EQ(stream.finalText, "");
}

INSTANTIATE_TEST_SUITE_P(Program, NotAnOption,
                         testing::Values("--Probe", "--probe=1", "-probe", "--probe ",
                                         "--request-authorization=yes"));

TEST(Program, AuthorizationWithTheModelInstalled) {
  const ChildResult result = runChild(program({"--request-authorization"}));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(allOutput(result), "{\"speechRecognition\":\"authorized\"}\n");
  EXPECT_EQ(result.errors, "");
}

// Started as a missing file, the program can only answer if it does not
// start itself again.
TEST(Program, MarkerOneRunsTheModeWithoutReExecution) {
  ChildOptions options = program({"--probe"}, "1");
  // The first start uses options.path and succeeds. A second start through this name would fail
  // and end with status 1, as the wrapper tests show.
  options.argv[0] = "/nonexistent/tavrin-dictate";
  const ChildResult result = runChild(options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(allOutput(result), kProbeLine);
}

// Options are looked for in every argument, argument 0 included.
struct ArgumentZeroCase {
  const char* name;
  std::string argumentZero;
  std::string output;
  int status;
};

void PrintTo(const ArgumentZeroCase& c, std::ostream* os) {
  *os << c.name;
}

class ArgumentZero : public testing::TestWithParam<ArgumentZeroCase> {};

TEST_P(ArgumentZero, CountsAsAnOption) {
  // The marker has to be "1" here: a wrapper would take the option text in argument 0 for the name
  // of the program to start.
  ChildOptions options = program({}, "1");
  options.argv[0] = GetParam().argumentZero;
  const ChildResult result = runChild(options);
  EXPECT_EQ(result.status, GetParam().status);
  EXPECT_EQ(allOutput(result), GetParam().output);
  EXPECT_EQ(result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Program, ArgumentZero,
                         testing::Values(ArgumentZeroCase{"Probe", "--probe", kProbeLine, 0},
                                         ArgumentZeroCase{
                                             "Authorization", "--request-authorization",
                                             "{\"speechRecognition\":\"authorized\"}\n", 0}),
                         [](const auto& test) { return std::string(test.param.name); });

class MarkerNotOne : public testing::TestWithParam<std::optional<std::string>> {};

// The unusable argument 0 makes the wrapper visible through its failure; the 2 in the message is
// ENOENT. Values such as "1 ", " 1" and "11" show that the whole string is compared, not a prefix
// or a parsed number.
TEST_P(MarkerNotOne, GoesThroughTheWrapper) {
  ChildOptions options = program({"--probe"}, GetParam());
  options.argv[0] = "/nonexistent/tavrin-dictate";
  const ChildResult result = runChild(options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "tavrin-dictate: posix_spawnp re-exec failed (2)\n");
  EXPECT_TRUE(result.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Program, MarkerNotOne,
                         testing::Values(std::nullopt, "", "0", "yes", "1 ", " 1", "11"));

TEST(Program, EmptyArgumentZeroCannotReExecute) {
  ChildOptions options = program({"--probe"});
  // With nothing to look up, the wrapper stops before it tries to spawn, hence a message different
  // from that of a failed spawn.
  options.argv[0] = "";
  const ChildResult result = runChild(options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "tavrin-dictate: cannot locate self for re-exec\n");
  EXPECT_TRUE(result.lines.empty());
}

TEST(Program, BareNameIsFoundOnPath) {
  const std::string path = programPath();
  const std::string dir = path.substr(0, path.rfind('/'));
  const std::string name = path.substr(path.rfind('/') + 1);
  ChildOptions found = program({"--probe"});
  found.argv[0] = name;
  // A name without a slash is searched for along PATH. The missing directory in front shows that
  // the search goes on to the next entry.
  found.env = withVariable(*found.env, "PATH", "/nonexistent:" + dir);
  const ChildResult ok = runChild(found);
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(allOutput(ok), kProbeLine);

  ChildOptions missing = found;
  missing.env = withVariable(*found.env, "PATH", "/nonexistent");
  const ChildResult failed = runChild(missing);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.errors, "tavrin-dictate: posix_spawnp re-exec failed (2)\n");
}

// The wrapper starts whatever argument 0 names, so a shell shows how the
// worker's status comes back through it.
struct StatusCase {
  std::string script;
  int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.script;
}

class WorkerStatus : public testing::TestWithParam<StatusCase> {};

// The arguments reach the shell unchanged, so it runs the script as the worker. A worker ended by
// signal n is reported as 128 + n: KILL is 9 and gives 137, TERM is 15 and gives 143, INT is 2 and
// gives 130.
TEST_P(WorkerStatus, IsTheWrappersStatus) {
  ChildOptions options = program({"-c", GetParam().script});
  options.argv[0] = "/bin/sh";
  EXPECT_EQ(runChild(options).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Program, WorkerStatus,
                         testing::Values(StatusCase{"exit 0", 0}, StatusCase{"exit 1", 1},
                                         StatusCase{"exit 7", 7}, StatusCase{"kill -KILL $$", 137},
                                         StatusCase{"kill -TERM $$", 143},
                                         StatusCase{"kill -INT $$", 130}));

TEST(Program, IgnoredSigchldStillReportsTheWorkersStatus) {
  ChildOptions options = program({"-c", "exit 5"});
  options.argv[0] = "/bin/sh";
  // An ignored SIGCHLD is inherited across exec, and the kernel then discards the status of ended
  // children, so a wait for the worker would fail instead of yielding 5.
  options.ignoreSigchld = true;
  EXPECT_EQ(runChild(options).status, 5);
}

// Polls for about five seconds and returns -1 if no child shows up. Callers must check for that
// before signalling, since kill with -1 addresses every process the user may signal.
pid_t waitForWorker(pid_t wrapper) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const std::vector<pid_t> children = childrenOf(wrapper);
    if (!children.empty())
      return children.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The worker's OpenMP threads sleep when idle unless the caller chose
// otherwise.
TEST(Program, WorkerGetsTheArgumentsAndTheMarkerOnce) {
  // A space, non-ASCII text, an empty argument and an unknown option: each would change if the
  // arguments were joined, split or filtered on the way to the worker.
  const std::vector<std::string> args{"two words", "gr\u00fc\u00dfe \u2603", "", "--x"};
  for (const std::optional<std::string>& policy :
       {std::optional<std::string>(), std::optional<std::string>("ACTIVE")}) {
    SCOPED_TRACE(policy.value_or("no OMP_WAIT_POLICY"));
    ChildOptions options = program(args, "0");
    options.env = withVariable(*options.env, "OMP_WAIT_POLICY", policy);
    options.env->push_back("TAVRIN_TEST_VALUE=a b=c \u00e9");
    const std::vector<std::string> given = *options.env;
    Child child(options);
    ASSERT_TRUE(child.started());
    const pid_t worker = waitForWorker(child.pid());
    ASSERT_GT(worker, 0);
    // The worker has certainly been executed once it waits for its first chunk.
    ASSERT_TRUE(child.write(std::string(100, '\0')));
    std::vector<std::string> env;
    // Until exec has happened, the new process still shows the wrapper's environment, with the
    // marker at "0". Waiting for "1" ensures that this and the command line read next belong to
    // the worker.
    for (int attempt = 0; attempt < 500; ++attempt) {
      env = procStrings(worker, "environ");
      if (std::find(env.begin(), env.end(), "TAVRIN_DICTATE_DISCLAIMED=1") != env.end())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<std::string> cmdline = procStrings(worker, "cmdline");
    // Once the audio queue runs, setup is over: it started no process.
    ASSERT_TRUE(waitForChildThread(child.pid(), "tavrin.dictate."));
    EXPECT_TRUE(childrenOf(worker).empty()) << "the worker started itself again";
    const ChildResult result = child.finish();
    expectCleanEnding(result, summarize(result));

    // The caller's "0" must be replaced, not left beside the new "1", as a lookup in an
    // environment with duplicates may find either.
    EXPECT_EQ(std::count_if(env.begin(), env.end(),
                            [](const std::string& e) {
                              return e.rfind("TAVRIN_DICTATE_DISCLAIMED=", 0) == 0;
                            }),
              1);
    // Only two entries may differ from what was given: the marker becomes "1", and a missing wait
    // policy becomes PASSIVE while the caller's ACTIVE stays. Both lists are sorted because order
    // does not matter.
    std::vector<std::string> expected = withVariable(withVariable(given, kMarker, "1"),
                                                     "OMP_WAIT_POLICY", policy.value_or("PASSIVE"));
    std::sort(expected.begin(), expected.end());
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, expected);
    std::vector<std::string> expectedArgs{programPath()};
    expectedArgs.insert(expectedArgs.end(), args.begin(), args.end());
    EXPECT_EQ(cmdline, expectedArgs);
  }
}

enum class Target { wrapper, worker, group };

struct SignalCase {
  const char* name;
  int signal;
  Target target;
  std::vector<int> statuses;  // any of these
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

class Signals : public testing::TestWithParam<SignalCase> {};

// Sent while the recogniser is busy with speech, a signal ends the run at
// once: no "final" and no "stopped".
TEST_P(Signals, EndTheRunWithoutFinalOrStopped) {
  const SignalCase& c = GetParam();
  ChildOptions options = program({});
  // Makes the wrapper the leader of a group of its own, so that the negative pid used for the
  // group target reaches the wrapper and worker but not this test program.
  options.ownProcessGroup = true;
  Child child(options);
  ASSERT_TRUE(child.started());
  const pid_t worker = waitForWorker(child.pid());
  ASSERT_GT(worker, 0);
  const std::string speech = speechSample();
  ASSERT_FALSE(speech.empty());
  ASSERT_TRUE(child.write(speech));
  // An interim result proves that recognition is under way. The input is still open at this point,
  // so a final result could not come from an ordinary end of audio.
  ASSERT_TRUE(child.waitForLine(
      [](const std::string& line) { return line.find("\"interim\"") != std::string::npos; }));
  const pid_t target = c.target == Target::wrapper  ? child.pid()
                       : c.target == Target::worker ? worker
                                                    : -child.pid();
  ASSERT_EQ(kill(target, c.signal), 0);
  const ChildResult result = child.finish();
  EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), result.status), c.statuses.end())
      << "status " << result.status;
  const Stream stream = summarize(result);
  EXPECT_EQ(stream.finals, 0);
  EXPECT_EQ(stream.stopped, 0);
  EXPECT_EQ(result.errors, "");
}

// The wrapper passes INT and HUP on as TERM, so both end in 143 rather than 130 or 129. In the
// group case the worker gets INT directly and may also get the forwarded TERM; whichever acts
// first decides between 130 and 143.
INSTANTIATE_TEST_SUITE_P(
    Program, Signals,
    testing::Values(SignalCase{"TermToWrapper", SIGTERM, Target::wrapper, {143}},
                    SignalCase{"IntToWrapperIsForwardedAsTerm", SIGINT, Target::wrapper, {143}},
                    SignalCase{"HupToWrapperIsForwardedAsTerm", SIGHUP, Target::wrapper, {143}},
                    SignalCase{"IntToWorker", SIGINT, Target::worker, {130}},
                    SignalCase{"TermToWorker", SIGTERM, Target::worker, {143}},
                    SignalCase{"KillToWorker", SIGKILL, Target::worker, {137}},
                    SignalCase{"IntToGroup", SIGINT, Target::group, {130, 143}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin::test
