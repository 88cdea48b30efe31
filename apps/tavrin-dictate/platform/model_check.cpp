#include "platform/model_check.hpp"

#include <fcntl.h>
#include <pocketsphinx.h>
#include <signal.h>
#include <spawn.h>
#include <sphinxbase/err.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tavrin::platform {

namespace {

// Chosen so that no caller of the program passes it by chance.
constexpr const char* kTrialArgument = "--tavrin-model-trial";
constexpr int kTrialArgumentCount = 6;  // program, argument, parent pid, three files
// A good model loads in the trial in a quarter of a second on a plain build,
// and in ten seconds under valgrind's memcheck with origin tracking on two
// cores that another busy process shares, the slowest place it runs; six
// times that leaves room for a machine busier still. A trial running after
// this has hung (on a file that never delivers its data, say), and the
// model counts as one that does not load.
constexpr std::chrono::seconds kTrialDeadline{60};
bool nonEmptyFile(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The trial's standard streams lead nowhere: the library's messages, and a
// sanitizer's report on a failed load, must not reach the helper's output.
bool silenceStreams(posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
         posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0 &&
         posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
}

// Waits for the trial until the deadline; false, with the trial killed and
// collected, once it has passed. The trial's status word, or -1 when it
// could not be waited for.
int waitForTrial(pid_t child) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + kTrialDeadline;
  // Other threads run in this process: no signal of its own can say the
  // trial ended, so it is looked at, first often, then every 50 ms.
  std::chrono::milliseconds pause{1};
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child)
      return status;
    if (ended < 0 && errno != EINTR)
      return -1;
    if (steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
  kill(child, SIGKILL);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// The parent pid the helper passed down: digits only.
pid_t parentArgument(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT_MAX)
    return -1;
  return static_cast<pid_t>(value);
}

}  // namespace

// Read through its /proc link rather than executed through it: a process
// run under valgrind then still finds its own program and not the tool's.
std::string ownExecutable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path)
    return {};
  return std::string(path, static_cast<size_t>(length));
}

bool modelLoadsApart(const std::string& acoustic, const std::string& language,
                     const std::string& dictionary) {
  const std::string self = ownExecutable();
  if (self.empty())
    return false;
  std::string program = "tavrin-dictate";
  std::string trial = kTrialArgument;
  std::string parent = std::to_string(getpid());
  std::string files[] = {acoustic, language, dictionary};
  char* argv[] = {program.data(),  trial.data(),    parent.data(), files[0].data(),
                  files[1].data(), files[2].data(), nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    return false;
  pid_t child = -1;
  const bool started = silenceStreams(actions) &&
                       posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started)
    return false;
  const int status = waitForTrial(child);
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool isModelTrial(int argc, char* argv[]) {
  return argc == kTrialArgumentCount && std::strcmp(argv[1], kTrialArgument) == 0;
}

int runModelTrial(int argc, char* argv[]) {
  if (!isModelTrial(argc, argv))
    return 2;
  // A trial whose helper has gone has no one to tell; it stops at once,
  // before it does anything. The signal follows the thread that started the
  // trial, which waits for it; a helper that had already gone when the
  // signal was asked for is caught by its pid.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
    return 6;
  if (getppid() != parentArgument(argv[2]))
    raise(SIGKILL);
  // The library accepts an empty dictionary and then recognises nothing.
  if (!nonEmptyFile(argv[4]) || !nonEmptyFile(argv[5]))
    return 3;
  err_set_logfp(nullptr);
  // The acoustic and language models are what the library ends the process
  // on, crashes on, or reads past the end of when a file is cut short; a
  // damaged dictionary loads or fails the load, which the helper's own load
  // handles, and leaving it out takes a third off the trial's time. Mapped, a
  // mixture-weight file cut short loads all the same and is read past its
  // end while decoding; read in, it is measured and refused.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[3], "-lm", argv[4], "-mmap",
                                 "no", nullptr);
  if (config == nullptr)
    return 4;
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (decoder == nullptr)
    return 5;
  ps_free(decoder);
  return 0;
}

}  // namespace tavrin::platform
