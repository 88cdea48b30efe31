// Faults around the wrapper and its worker: the worker killed at each stage
// of a run, and the reader of standard output going away mid-run. Every run
// must end with the status the wrapper promises and leave no process behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"

namespace tavrin::test {
namespace {

constexpr const char* kMarker = "TAVRIN_DICTATE_DISCLAIMED";
// Trips only on a hang: a healthy run ends in well under a second.
constexpr std::chrono::seconds kHangBound{30};
const std::string kChunk(3200, '\0');

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A killed worker must not leave core files in the build tree.
void noCoreFiles() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Adds option to the colon-separated list in the variable name of env.
std::vector<std::string> withOption(std::vector<std::string> env, const std::string& name,
                                    const std::string& option) {
  std::string value;
  for (const std::string& entry : env) {
    if (entry.rfind(name + "=", 0) == 0)
      value = entry.substr(name.size() + 1);
  }
  return withVariable(std::move(env), name, (value.empty() ? "" : value + ":") + option);
}

// A sanitizer build would catch the SIGSEGV sent to the worker and end it
// with a report and a status of its own; the signal must end it as it ends
// a plain build. Other builds ignore these variables.
std::vector<std::string> signalsUnhandled(std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    env = withOption(std::move(env), name, "handle_segv=0:handle_abort=0");
  return env;
}

bool isInterim(const std::string& line) {
  return line.find("\"interim\"") != std::string::npos;
}

// A pipe whose read end the worker inherits: the scripted platform waits on
// it at its hold point until the test writes a byte or the test ends.
class Release {
 public:
  Release() {
    if (pipe2(fds_, O_CLOEXEC) != 0)
      fds_[0] = fds_[1] = -1;
  }
  ~Release() {
    closeReadEnd();
    if (fds_[1] >= 0)
      close(fds_[1]);
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

  int readEnd() const { return fds_[0]; }
  // The children keep their own copies.
  void closeReadEnd() {
    if (fds_[0] >= 0)
      close(fds_[0]);
    fds_[0] = -1;
  }
  bool release() { return fds_[1] >= 0 && write(fds_[1], "x", 1) == 1; }

 private:
  int fds_[2];
};

// The whole line "<prefix><pid>" on standard error; the pid, or -1 when it
// did not come (a library that cannot be preloaded says so there).
pid_t waitForPidLine(Child& child, const std::string& prefix) {
  std::string rest;
  const bool seen = child.waitForErrors([&](const std::string& errors) {
    if (errors.find("cannot be preloaded") != std::string::npos)
      return true;
    const size_t at = errors.find(prefix);
    if (at == std::string::npos || errors.find('\n', at) == std::string::npos)
      return false;
    rest = errors.substr(at + prefix.size());
    return true;
  });
  return seen && !rest.empty() ? static_cast<pid_t>(std::atoi(rest.c_str())) : -1;
}

// The scripted worker at its hold point; its pid.
pid_t waitForHold(Child& child, const std::string& point) {
  return waitForPidLine(child, "hold " + point + " ");
}

// The wrapper's only child, once the test has seen it at work.
pid_t onlyChildOf(pid_t wrapper) {
  const std::vector<pid_t> children = childrenOf(wrapper);
  return children.size() == 1 ? children.front() : -1;
}

void expectNothingLeft(pid_t wrapper, pid_t worker) {
  EXPECT_TRUE(processGone(worker)) << "worker " << worker << " is still there";
  EXPECT_TRUE(processGone(wrapper)) << "wrapper " << wrapper << " is still there";
  EXPECT_EQ(membersOfGroup(wrapper), std::vector<pid_t>{}) << "left in the run's process group";
}

enum class Stage { setup, streaming, stopping };

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::setup:
      return "Setup";
    case Stage::streaming:
      return "Streaming";
    case Stage::stopping:
      return "Stopping";
  }
  return "";
}

// Setup waits in the locale reservation, before any line is written; the
// stop sequence waits in finalization, after the end of input and before
// "final". Streaming needs no hold: the worker waits for its next chunk.
nlohmann::json scriptFor(Stage stage, int holdFd) {
  nlohmann::json script = {
      {"results", {{{"text", "hel"}, {"after", 1}}, {{"text", " wor"}, {"after", 2}}}},
      {"holdFd", holdFd}};
  if (stage == Stage::setup)
    script["holdAt"] = "reserve en-US";
  if (stage == Stage::stopping)
    script["holdAt"] = "finalize";
  return script;
}

// The scripted worker behind the real wrapper: the wrapper starts whatever
// argument 0 names.
ChildOptions scriptedThroughWrapper(Stage stage, const Release& release) {
  ChildOptions options;
  options.path = variable("TAVRIN_DICTATE");
  options.argv = {variable("TAVRIN_SCRIPTED_DICTATE"), "session"};
  options.env =
      withVariable(withVariable(signalsUnhandled(currentEnvironment()), kMarker, std::nullopt),
                   "TAVRIN_TEST_SCRIPT", scriptFor(stage, release.readEnd()).dump());
  options.ownProcessGroup = true;
  options.inherited = {release.readEnd()};
  return options;
}

// Drives the run to the stage and returns the worker's pid, -1 if it did
// not get there.
pid_t reach(Child& child, Stage stage) {
  switch (stage) {
    case Stage::setup:
      return waitForHold(child, "reserve en-US");
    case Stage::streaming:
      if (!child.write(kChunk) || !child.waitForLine(isInterim))
        return -1;
      return onlyChildOf(child.pid());
    case Stage::stopping:
      if (!child.write(kChunk) || !child.waitForLine(isInterim))
        return -1;
      child.closeInput();
      return waitForHold(child, "finalize");
  }
  return -1;
}

// What the reader has seen by the time the stage is reached.
std::vector<std::string> linesBefore(Stage stage) {
  if (stage == Stage::setup)
    return {};
  return {R"({"text":"hel","type":"interim"})"};
}

std::vector<std::string> texts(const ChildResult& result) {
  std::vector<std::string> lines;
  for (const OutputLine& line : result.lines)
    lines.push_back(line.text);
  return lines;
}

struct KillCase {
  std::string name;
  Stage stage;
  int signal;
  bool toWrapper;  // else to the worker
  int status;
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<KillCase> killCases() {
  struct Signal {
    const char* name;
    int signal;
    bool toWrapper;
    int status;
  };
  // The wrapper forwards SIGTERM, SIGINT and SIGHUP as SIGTERM.
  const Signal signals[] = {
      {"Kill", SIGKILL, false, 137},      {"Term", SIGTERM, false, 143},
      {"Int", SIGINT, false, 130},        {"Segv", SIGSEGV, false, 139},
      {"Abrt", SIGABRT, false, 134},      {"TermToWrapper", SIGTERM, true, 143},
      {"HupToWrapper", SIGHUP, true, 143}};
  std::vector<KillCase> cases;
  for (Stage stage : {Stage::setup, Stage::streaming, Stage::stopping}) {
    for (const Signal& s : signals)
      cases.push_back(
          {std::string(stageName(stage)) + s.name, stage, s.signal, s.toWrapper, s.status});
  }
  return cases;
}

class KilledWorker : public testing::TestWithParam<KillCase> {};

TEST_P(KilledWorker, WrapperExitsWith128PlusTheSignalAndNothingIsLeft) {
  const KillCase& c = GetParam();
  noCoreFiles();
  Release release;
  Child child(scriptedThroughWrapper(c.stage, release));
  ASSERT_TRUE(child.started());
  release.closeReadEnd();
  const pid_t worker = reach(child, c.stage);
  ASSERT_GT(worker, 0) << "the run did not reach its stage";
  ASSERT_EQ(kill(c.toWrapper ? child.pid() : worker, c.signal), 0);
  // Input stays open until the wrapper has ended: a forwarded signal must
  // not race a worker that ends normally at the end of its input.
  EXPECT_TRUE(child.waitForExit(kHangBound)) << "the wrapper did not end";
  const ChildResult result = child.finishWithin(kHangBound);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(texts(result), linesBefore(c.stage)) << "no final and no stopped after a kill";
  EXPECT_EQ(result.unterminated, "");
  EXPECT_EQ(result.errors.find("released"), std::string::npos) << "the hold was left early";
  expectNothingLeft(child.pid(), worker);
}

INSTANTIATE_TEST_SUITE_P(Faults, KilledWorker, testing::ValuesIn(killCases()),
                         [](const auto& test) { return test.param.name; });

bool holdsLibraryBuilt() {
  return access(variable("TAVRIN_TEST_HOLDS_LIBRARY").c_str(), R_OK) == 0;
}

// Preloads the test holds with the one named by variable waiting on release.
void withHold(ChildOptions& options, const char* variable, const Release& release) {
  std::vector<std::string> env =
      withVariable(*options.env, "LD_PRELOAD", tavrin::test::variable("TAVRIN_TEST_HOLDS_LIBRARY"));
  env = withVariable(std::move(env), variable, std::to_string(release.readEnd()));
  // A sanitizer runtime wants to be first among the loaded libraries.
  options.env = withOption(std::move(env), "ASAN_OPTIONS", "verify_asan_link_order=0");
  options.inherited.push_back(release.readEnd());
}

// A termination request that reaches the wrapper while it starts the
// worker, before it has the worker's id, is passed on once it has it:
// it must not end the wrapper alone and leave the worker running.
struct StartCase {
  const char* name;
  int signal;
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminationWhileStarting : public testing::TestWithParam<StartCase> {};

TEST_P(TerminationWhileStarting, ReachesTheWorker) {
  ASSERT_TRUE(holdsLibraryBuilt());
  Release sessionHold;  // not used: the worker goes on to wait for audio
  Release spawnHold;
  ChildOptions options = scriptedThroughWrapper(Stage::streaming, sessionHold);
  withHold(options, "TAVRIN_TEST_SPAWN_HOLD", spawnHold);
  Child child(options);
  ASSERT_TRUE(child.started());
  sessionHold.closeReadEnd();
  spawnHold.closeReadEnd();
  const pid_t worker = waitForPidLine(child, "spawned ");
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(child.pid(), GetParam().signal), 0);
  ASSERT_TRUE(spawnHold.release());
  // Standard input stays open: the worker can only end by the signal, so a
  // worker that inherited the held-back signals blocked would hang here.
  EXPECT_TRUE(child.waitForExit(kHangBound)) << "the wrapper did not end";
  const ChildResult result = child.finishWithin(kHangBound);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.status, 143);
  EXPECT_TRUE(result.lines.empty());
  expectNothingLeft(child.pid(), worker);
}

INSTANTIATE_TEST_SUITE_P(Faults, TerminationWhileStarting,
                         testing::Values(StartCase{"Term", SIGTERM}, StartCase{"Int", SIGINT},
                                         StartCase{"Hup", SIGHUP}),
                         [](const auto& test) { return std::string(test.param.name); });

// The real program on real speech, killed while it streams interims or
// once its input has ended, right before it writes "final".
struct RealKillCase {
  const char* name;
  Stage stage;  // streaming, or stopping: input ended, "final" about to be written
  int signal;
  int status;
};

void PrintTo(const RealKillCase& c, std::ostream* os) {
  *os << c.name;
}

ChildOptions realProgram(bool ignoreSigpipe = false) {
  ChildOptions options;
  options.path = variable("TAVRIN_DICTATE");
  options.argv = {options.path};
  options.env = withVariable(signalsUnhandled(currentEnvironment()), kMarker, std::nullopt);
  options.ownProcessGroup = true;
  options.ignoreSigpipe = ignoreSigpipe;
  return options;
}

std::string speechSample() {
  return readFile(variable("TAVRIN_TEST_SPEECH_SAMPLE"));
}

class KilledRealWorker : public testing::TestWithParam<RealKillCase> {};

TEST_P(KilledRealWorker, EndsTheRun) {
  const RealKillCase& c = GetParam();
  noCoreFiles();
  const std::string speech = speechSample();
  ASSERT_FALSE(speech.empty());
  ASSERT_TRUE(holdsLibraryBuilt());
  Release finalHold;
  ChildOptions options = realProgram();
  if (c.stage == Stage::stopping)
    withHold(options, "TAVRIN_TEST_FINAL_HOLD", finalHold);
  Child child(options);
  ASSERT_TRUE(child.started());
  finalHold.closeReadEnd();
  ASSERT_TRUE(child.write(speech));
  ASSERT_TRUE(child.waitForLine(isInterim));
  const pid_t worker = onlyChildOf(child.pid());
  ASSERT_GT(worker, 0);
  if (c.stage == Stage::stopping) {
    child.closeInput();
    ASSERT_EQ(waitForPidLine(child, "final held "), worker);
  }
  ASSERT_EQ(kill(worker, c.signal), 0);
  EXPECT_TRUE(child.waitForExit(kHangBound)) << "the wrapper did not end";
  const ChildResult result = child.finishWithin(kHangBound);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.status, c.status);
  const Stream stream = summarize(result);
  EXPECT_EQ(stream.finals, 0);
  EXPECT_EQ(stream.stopped, 0);
  EXPECT_EQ(result.errors, c.stage == Stage::stopping
                               ? "final held " + std::to_string(worker) + "\n"
                               : std::string());
  expectNothingLeft(child.pid(), worker);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KilledRealWorker,
    testing::Values(RealKillCase{"StreamingKill", Stage::streaming, SIGKILL, 137},
                    RealKillCase{"StreamingTerm", Stage::streaming, SIGTERM, 143},
                    RealKillCase{"StreamingInt", Stage::streaming, SIGINT, 130},
                    RealKillCase{"StreamingSegv", Stage::streaming, SIGSEGV, 139},
                    RealKillCase{"StoppingKill", Stage::stopping, SIGKILL, 137},
                    RealKillCase{"StoppingTerm", Stage::stopping, SIGTERM, 143},
                    RealKillCase{"StoppingSegv", Stage::stopping, SIGSEGV, 139}),
    [](const auto& test) { return std::string(test.param.name); });

// The reader closing standard output: the worker learns of it at its next
// write. No handling is installed, so SIGPIPE ends it and the wrapper
// reports 141; a host that started it with SIGPIPE ignored sees the failed
// writes dropped and status 0 once input ends.
struct ClosedOutputCase {
  std::string name;
  Stage stage;
  bool ignoreSigpipe;
  int status;
};

void PrintTo(const ClosedOutputCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ClosedOutputCase> closedOutputCases() {
  std::vector<ClosedOutputCase> cases;
  for (Stage stage : {Stage::setup, Stage::streaming, Stage::stopping}) {
    cases.push_back({stageName(stage), stage, false, 141});
    cases.push_back({std::string(stageName(stage)) + "SigpipeIgnored", stage, true, 0});
  }
  return cases;
}

class ClosedOutput : public testing::TestWithParam<ClosedOutputCase> {};

TEST_P(ClosedOutput, EndsBothProcesses) {
  const ClosedOutputCase& c = GetParam();
  Release release;
  ChildOptions options = scriptedThroughWrapper(c.stage, release);
  options.ignoreSigpipe = c.ignoreSigpipe;
  Child child(options);
  ASSERT_TRUE(child.started());
  release.closeReadEnd();
  const pid_t worker = reach(child, c.stage);
  ASSERT_GT(worker, 0) << "the run did not reach its stage";
  child.closeOutput();
  if (c.stage == Stage::streaming)
    child.write(kChunk);  // its result is the next line; it may fail once the worker is gone
  else
    ASSERT_TRUE(release.release());
  const ChildResult result = child.finishWithin(kHangBound);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(texts(result), linesBefore(c.stage));
  expectNothingLeft(child.pid(), worker);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedOutput, testing::ValuesIn(closedOutputCases()),
                         [](const auto& test) { return test.param.name; });

// The same on the real program and real speech: the reader gone before the
// first line or after some interims.
struct RealClosedOutputCase {
  const char* name;
  bool afterInterim;
  bool ignoreSigpipe;
  int status;
};

void PrintTo(const RealClosedOutputCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedOutputOfRealProgram : public testing::TestWithParam<RealClosedOutputCase> {};

TEST_P(ClosedOutputOfRealProgram, EndsBothProcesses) {
  const RealClosedOutputCase& c = GetParam();
  const std::string speech = speechSample();
  ASSERT_FALSE(speech.empty());
  Child child(realProgram(c.ignoreSigpipe));
  ASSERT_TRUE(child.started());
  pid_t worker = -1;
  if (c.afterInterim) {
    ASSERT_TRUE(child.write(speech.substr(0, speech.size() / 2)));
    ASSERT_TRUE(child.waitForLine(isInterim));
    worker = onlyChildOf(child.pid());
    child.closeOutput();
    child.write(speech.substr(speech.size() / 2));
  } else {
    child.closeOutput();
    ASSERT_TRUE(child.write(speech));
    worker = onlyChildOf(child.pid());
  }
  ASSERT_GT(worker, 0);
  const ChildResult result = child.finishWithin(kHangBound);
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.errors, "");
  expectNothingLeft(child.pid(), worker);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClosedOutputOfRealProgram,
    testing::Values(RealClosedOutputCase{"BeforeFirstLine", false, false, 141},
                    RealClosedOutputCase{"AfterInterims", true, false, 141},
                    RealClosedOutputCase{"BeforeFirstLineSigpipeIgnored", false, true, 0},
                    RealClosedOutputCase{"AfterInterimsSigpipeIgnored", true, true, 0}),
    [](const auto& test) { return std::string(test.param.name); });

// A process orphaned in a test comes to this one, to be seen ending and to
// be collected: the machine's first process may leave it a zombie.
bool adoptOrphans() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Waits, bounded, for an adopted orphan to end; its status word, or -1
// (after killing it) when it still ran.
int reapAdopted(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid)
      return status;
    if (reaped < 0)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

bool killedBySigkill(int status) {
  return status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Standard output into a file: what it holds at a moment is all that the
// processes had written by then, with nothing still on its way to a reader.
class OutputFile {
 public:
  OutputFile() {
    char path[] = "/tmp/tavrin-dictate-output-XXXXXX";
    fd_ = mkostemp(path, O_CLOEXEC);
    if (fd_ >= 0)
      unlink(path);
  }
  ~OutputFile() {
    if (fd_ >= 0)
      close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  off_t size() const {
    struct stat info {};
    return fstat(fd_, &info) == 0 ? info.st_size : -1;
  }
  std::string text() const {
    std::string bytes(static_cast<size_t>(std::max<off_t>(size(), 0)), '\0');
    const ssize_t got = pread(fd_, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

 private:
  int fd_ = -1;
};

// Audio that keeps coming, a chunk every 100 ms, the sample over and over,
// until stopped or no one reads it any more.
class Feeder {
 public:
  Feeder(Child& child, std::string speech)
      : thread_([this, &child, speech = std::move(speech)] {
          for (size_t at = 0; !stop_.load(); at = (at + kChunk.size()) % speech.size()) {
            if (!child.write(speech.substr(at, kChunk.size())))
              return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ~Feeder() { stop(); }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  void stop() {
    stop_.store(true);
    if (thread_.joinable())
      thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool waitForText(const OutputFile& output, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (output.text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The host sees the wrapper end, killed while audio still comes: the run is
// over for it, so the worker must end too and write nothing more.
TEST(Faults, KilledWrapperEndsItsWorkerAndItsOutput) {
  noCoreFiles();
  ASSERT_TRUE(adoptOrphans());
  const std::string speech = speechSample();
  ASSERT_FALSE(speech.empty());
  OutputFile output;
  ASSERT_GE(output.fd(), 0);
  ChildOptions options = realProgram();
  options.outputTo = output.fd();
  Child child(options);
  ASSERT_TRUE(child.started());
  Feeder feeder(child, speech);
  ASSERT_TRUE(waitForText(output, "\"interim\"")) << "no interim came";
  const pid_t worker = onlyChildOf(child.pid());
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.waitForExit(kHangBound));
  const off_t written = output.size();
  const int status = reapAdopted(worker);
  EXPECT_TRUE(killedBySigkill(status)) << "the worker outlived its wrapper: status " << status;
  feeder.stop();
  EXPECT_EQ(output.size(), written) << "written after the wrapper ended:\n"
                                    << output.text().substr(static_cast<size_t>(written));
  EXPECT_EQ(child.finishWithin(kHangBound).status, 137);
}

// The wrapper killed after it started its child and before that child asked
// to end with it: the child must see that its parent has gone and never
// become a worker that nobody waits for.
TEST(Faults, WrapperKilledBeforeTheWorkerRunsLeavesNoWorker) {
  ASSERT_TRUE(holdsLibraryBuilt());
  noCoreFiles();
  ASSERT_TRUE(adoptOrphans());
  Release forkHold;
  ChildOptions options = realProgram();
  withHold(options, "TAVRIN_TEST_FORKED_HOLD", forkHold);
  Child child(options);
  ASSERT_TRUE(child.started());
  forkHold.closeReadEnd();
  const pid_t forked = waitForPidLine(child, "forked ");
  ASSERT_GT(forked, 0);
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.waitForExit(kHangBound));
  ASSERT_TRUE(forkHold.release());
  // Standard input stays open: a worker that ran would wait for audio.
  const int status = reapAdopted(forked);
  EXPECT_TRUE(killedBySigkill(status)) << "the child ran on: status " << status;
  const ChildResult result = child.finishWithin(kHangBound);
  EXPECT_EQ(result.status, 137);
  EXPECT_TRUE(result.lines.empty());
}

}  // namespace
}  // namespace tavrin::test
