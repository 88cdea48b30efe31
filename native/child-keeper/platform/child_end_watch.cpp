#include "platform/child_end_watch.hpp"

#include <poll.h>
#include <time.h>

#include <cerrno>

// Debian 12's glibc declares it without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

namespace {

int64_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int watch_child_end(pid_t pid) {
  // pidfds are always close-on-exec.
  return pid < 1 ? -1 : pidfd_open(pid, 0);
}

void wait_child_end(int watch, int64_t timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (int64_t remaining = timeout_ms; remaining > 0; remaining = end - now_ms()) {
    pollfd entry{watch, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(remaining)) >= 0 || errno != EINTR) {
      return;
    }
  }
}
