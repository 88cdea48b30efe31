#include "platform/process_identity.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/proc_stat.hpp"

// Debian 12's glibc declares it without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

bool read_pid_version(pid_t pid, int64_t* version) {
  if (pid < 1) {
    return false;
  }
  char name[16];
  int length = std::snprintf(name, sizeof(name), "%d", static_cast<int>(pid));
  if (length < 1 || static_cast<size_t>(length) >= sizeof(name)) {
    return false;
  }
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    return false;
  }
  proc_stat stat{};
  proc_stat_result result = read_proc_stat(proc_fd, name, &stat);
  close(proc_fd);
  if (result != proc_stat_result::read || stat.starttime > INT64_MAX) {
    return false;
  }
  *version = static_cast<int64_t>(stat.starttime);
  return true;
}

namespace {

// True while the process behind `pidfd` is a child of ours that nobody has
// collected yet; WNOWAIT leaves it collectable.
bool still_own_child(int pidfd) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof(info));
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

bool take_child_identity(pid_t pid, int64_t* version) {
  // pidfds are always close-on-exec.
  int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    return false;
  }
  int64_t taken = 0;
  bool ok = read_pid_version(pid, &taken) && still_own_child(pidfd);
  close(pidfd);
  if (ok) {
    *version = taken;
  }
  return ok;
}
