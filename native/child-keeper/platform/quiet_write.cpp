/*
 * Writes to a pipe or socket without letting SIGPIPE reach the host. A socket has a send flag for
 * this; a pipe needs the signal blocked, taken back if raised, and the mask restored.
 */
#include "platform/quiet_write.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ssize_t write_without_sigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t saved_mask;
  int status = pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask);
  if (status != 0) {
    // pthread_sigmask returns its error instead of setting errno.
    errno = status;
    return -1;
  }
  // A SIGPIPE that was pending before belongs to somebody else: leave it.
  sigset_t pending;
  bool pending_before = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  ssize_t written = write(fd, data, size);
  int write_error = errno;
  if (written < 0 && write_error == EPIPE && !pending_before) {
    // The zero timeout keeps this from blocking when no signal is pending.
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  // The calls after the write may have changed errno; the caller needs the write's own.
  errno = write_error;
  return written;
}

ssize_t send_without_sigpipe(int fd, const void* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL);
}
