#include "reexec.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/responsibility.hpp"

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

// The worker gets the mask it would have inherited had nothing been blocked.
void keepSignalMask(posix_spawnattr_t& attributes, const sigset_t& mask) {
  short flags = 0;
  posix_spawnattr_getflags(&attributes, &flags);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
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
  keepSignalMask(attributes, previous);

  pid_t worker = 0;
  const int spawned = posix_spawnp(&worker, self.c_str(), nullptr, &attributes,
                                   argumentVector.data(), environmentVector.data());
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
