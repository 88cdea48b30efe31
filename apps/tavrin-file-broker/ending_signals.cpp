#include "ending_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace broker {
namespace {

// The handler may run between any two instructions of a write, so it reads
// only what is published through claimed_dir: the name is written first,
// the descriptor stored after it; -1 means nothing is claimed.
constexpr std::size_t claimed_name_size = 96;
char claimed_name[claimed_name_size];
std::atomic<int> claimed_dir{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_ending_signal(int number) {
  int dir_fd = claimed_dir.load();
  // unlinkat is async-signal-safe. After a publish by rename the name is
  // already gone (ENOENT, harmless); after a publish by link it is the
  // second name of the new file, which is removed next in any case.
  if (dir_fd != -1) {
    unlinkat(dir_fd, claimed_name, 0);
  }
  // SA_RESETHAND put back the default action; the signal stays blocked
  // until the handler returns, and then ends the process.
  raise(number);
}

}  // namespace

bool remove_temporary_on_ending_signals() {
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second ending signal waits for the first.
  for (int number : ending_signals) {
    sigaddset(&action.sa_mask, number);
  }
  for (int number : ending_signals) {
    struct sigaction inherited {};
    if (sigaction(number, nullptr, &inherited) != 0) {
      return false;
    }
    // A signal the parent chose to ignore (SIGHUP under nohup, SIGINT for
    // a background job) stays ignored.
    if (inherited.sa_handler == SIG_IGN) {
      continue;
    }
    if (sigaction(number, &action, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

int create_claimed_temporary(int dir_fd, const char* name, int flags, mode_t mode) {
  std::size_t length = strnlen(name, claimed_name_size);
  if (length >= claimed_name_size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  sigset_t ending{};
  sigset_t before{};
  sigemptyset(&ending);
  for (int number : ending_signals) {
    sigaddset(&ending, number);
  }
  sigprocmask(SIG_BLOCK, &ending, &before);
  int fd = openat(dir_fd, name, flags, mode);
  if (fd != -1) {
    std::memcpy(claimed_name, name, length + 1);
    claimed_dir.store(dir_fd);
  }
  int saved = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return fd;
}

void forget_temporary() {
  claimed_dir.store(-1);
}

}  // namespace broker
