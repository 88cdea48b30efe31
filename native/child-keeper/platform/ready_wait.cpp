/*
 * Blocks a thread in poll on the caller's descriptors plus an eventfd, which another thread can
 * write to in order to end the wait early.
 */
#include "platform/ready_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

int open_wake() {
  return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void signal_wake(int wake) {
  uint64_t one = 1;
  // A full counter is already a pending wake.
  ssize_t written = write(wake, &one, sizeof(one));
  (void)written;
}

bool wait_ready(int wake, const int* fds, bool* ready, size_t count) {
  pollfd* entries = new (std::nothrow) pollfd[count + 1];
  if (entries == nullptr) {
    return false;
  }
  // The wake takes slot 0, so fds[i] sits at entries[i + 1].
  entries[0] = {wake, POLLIN, 0};
  for (size_t i = 0; i < count; i++) {
    entries[i + 1] = {fds[i], POLLIN, 0};
  }
  int got;
  do {
    got = poll(entries, count + 1, -1);
  } while (got < 0 && errno == EINTR);
  if (got >= 0) {
    // Reading resets the eventfd counter to zero: several signals merge into one wake, and the
    // next wait does not return at once.
    if (entries[0].revents != 0) {
      uint64_t value;
      ssize_t drained = read(wake, &value, sizeof(value));
      (void)drained;
    }
    for (size_t i = 0; i < count; i++) {
      ready[i] = entries[i + 1].revents != 0;
    }
  }
  delete[] entries;
  return got >= 0;
}
