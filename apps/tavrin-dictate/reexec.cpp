#include "reexec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/responsibility.hpp"
#include "platform/whisper/kernels.hpp"

extern char** environ;

namespace tavrin {

static_assert(std::atomic<pid_t>::is_always_lock_free, "the forwarder reads it in a handler");
std::atomic<pid_t> reExecChildPid{0};

namespace {

constexpr const char* kMarker = "TAVRIN_DICTATE_DISCLAIMED";

[[noreturn]] void fail(const std::string& message) {
  // One write: the message arrives whole or not at all.
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  std::exit(1);
}

extern "C" void forwardTermination(int) {
  // The wait this interrupts reads errno once it resumes; kill must not
  // leave its own there.
  const int saved = errno;
  const pid_t worker = reExecChildPid.load();
  if (worker != 0)
    kill(worker, SIGTERM);
  errno = saved;
}

void installForwarder(int signal) {
  struct sigaction action {};
  action.sa_handler = forwardTermination;
  action.sa_flags = SA_RESTART;  // the wait goes on after each delivery
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

sigset_t blockForwardedSignals() {
  sigset_t forwarded;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGINT);
  sigaddset(&forwarded, SIGHUP);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &forwarded, &previous);
  return previous;
}

// Starts the worker: argument 0 looked up along PATH as posix_spawnp does,
// the signal mask it would have inherited had nothing been blocked. Returns 0
// and its pid, or the error number of the failed start.
//
// The worker must not outlive this process: a host that sees the wrapper
// end takes the run for over, while a worker left behind would go on
// reading its audio and writing lines that nobody expects. So the child,
// before it runs any of the program, asks for SIGKILL when its parent
// thread ends (this, the only thread, which lives as long as the process)
// and then checks that the parent had not already gone. SIGKILL leaves no
// window in which the worker could write: the kernel queues it before it
// reports the wrapper's end to the host, and nothing of the worker runs
// after it.
int startWorker(pid_t& worker, const char* file, char* const argv[], char* const envp[],
                const sigset_t& mask) {
  // Closed by the exec; a failed one leaves its error number here.
  int execStatus[2];
  if (pipe2(execStatus, O_CLOEXEC) != 0)
    return errno;
  const pid_t wrapper = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(execStatus[0]);
    close(execStatus[1]);
    return error;
  }
  if (child == 0) {
    close(execStatus[0]);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      const int error = errno;
      [[maybe_unused]] const ssize_t ignored = write(execStatus[1], &error, sizeof error);
      _exit(127);
    }
    if (getppid() != wrapper)
      raise(SIGKILL);  // as if the signal had come: the wrapper ended first
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    execvpe(file, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = write(execStatus[1], &error, sizeof error);
    _exit(127);
  }
  close(execStatus[1]);
  int error = 0;
  ssize_t got;
  while ((got = read(execStatus[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(execStatus[0]);
  if (got != 0) {
    // The child never became the worker: collect it.
    if (got != static_cast<ssize_t>(sizeof error)) {
      error = EIO;
      kill(child, SIGKILL);
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  worker = child;
  return 0;
}

std::vector<std::string> environmentWithMarker() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
      continue;
    variables.try_emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  variables[kMarker] = "1";
  // The Whisper engine's OpenMP reads these only when it loads, so they are
  // set here; a caller's values stay.
  for (const auto& [name, value] : platform::whisper::computeEnvironment())
    variables.try_emplace(name, value);
  std::vector<std::string> entries;
  entries.reserve(variables.size());
  for (const auto& [name, value] : variables)
    entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

void disclaimResponsibilityAndReExec(int argc, char* const argv[]) {
  const std::string self = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (self.empty())
    fail("tavrin-dictate: cannot locate self for re-exec\n");

  // The attribute is asked for as the platform requires; Linux has none to
  // set, so the worker's start below needs no spawn attributes.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  const int disclaimed = platform::responsibility_spawnattrs_setdisclaim(&attributes, 1);
  if (disclaimed != 0) {
    const int error = errno;
    fail("tavrin-dictate: setdisclaim rc=" + std::to_string(disclaimed) +
         " errno=" + std::to_string(error) + "\n");
  }

  std::vector<std::string> arguments(argv, argv + argc);
  std::vector<std::string> environment = environmentWithMarker();
  std::vector<char*> argumentVector = pointersTo(arguments);
  std::vector<char*> environmentVector = pointersTo(environment);

  // An ignored SIGCHLD, inherited from the host, would let the kernel reap
  // the worker and leave the wait below without a status to report.
  signal(SIGCHLD, SIG_DFL);

  // A termination request that arrived once the worker runs but before the
  // forwarder is in place would end this process alone and leave the worker
  // running unseen. The three signals wait, blocked, until the forwarder can
  // pass them on; the worker starts with the mask this process had.
  const sigset_t previous = blockForwardedSignals();

  pid_t worker = 0;
  const int spawned =
      startWorker(worker, self.c_str(), argumentVector.data(), environmentVector.data(), previous);
  posix_spawnattr_destroy(&attributes);
  argumentVector.clear();
  environmentVector.clear();
  arguments.clear();
  environment.clear();
  if (spawned != 0) {
    // No worker: a request held meanwhile takes its default action here.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    fail("tavrin-dictate: posix_spawnp re-exec failed (" + std::to_string(spawned) + ")\n");
  }

  reExecChildPid.store(worker);
  installForwarder(SIGTERM);
  installForwarder(SIGINT);
  installForwarder(SIGHUP);
  sigprocmask(SIG_SETMASK, &previous, nullptr);  // a held request is forwarded now

  int status = 0;
  while (waitpid(worker, &status, 0) < 0 && errno == EINTR) {
  }
  if ((status & 0x7f) != 0)
    std::exit(128 + (status & 0x7f));
  std::exit((status >> 8) & 0xff);
}

}  // namespace tavrin
