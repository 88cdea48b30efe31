// Children for the C++ tests: each a shell script run as the leader of a
// new session, so that its pid is also its group id, as for owned children.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/proc_stat.hpp"

inline pid_t start_leader(const char* script) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Polls every 10 ms, at most `tries` times; true once the condition holds.
inline bool eventually(const std::function<bool()>& condition, int tries = 1000) {
  for (int i = 0; i < tries; i++) {
    if (condition()) {
      return true;
    }
    usleep(10000);
  }
  return condition();
}

// True when the child has ended; leaves it collectable.
inline bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

inline bool stat_of(pid_t pid, proc_stat* out) {
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    return false;
  }
  bool read = read_proc_stat(proc_fd, std::to_string(pid).c_str(), out) == proc_stat_result::read;
  close(proc_fd);
  return read;
}

// A process that exists and has not ended (zombies do not count).
inline bool is_alive(pid_t pid) {
  proc_stat stat{};
  return stat_of(pid, &stat) && stat.state != 'Z';
}

inline std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/child-keeper-" + std::to_string(getpid()) +
         "-" + name;
}

inline pid_t read_pid_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return -1;
  }
  int pid = -1;
  if (std::fscanf(file, "%d", &pid) != 1) {
    pid = -1;
  }
  std::fclose(file);
  return pid;
}
