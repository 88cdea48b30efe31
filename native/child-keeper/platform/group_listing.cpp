#include "platform/group_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/proc_stat.hpp"

namespace {

bool is_pid_name(const char* name) {
  if (*name < '1' || *name > '9') {
    return false;
  }
  for (const char* c = name; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') {
      return false;
    }
  }
  return true;
}

pid_t pid_from_name(const char* name) {
  long value = 0;
  for (const char* c = name; *c != '\0'; c++) {
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) {
      return -1;
    }
  }
  return static_cast<pid_t>(value);
}

}  // namespace

int list_group(pid_t group, pid_t* slots, size_t slot_count) {
  if (slot_count > static_cast<size_t>(INT_MAX) / sizeof(pid_t)) {
    return -1;
  }
  int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) {
    return -1;
  }
  DIR* dir = fdopendir(proc_fd);
  if (dir == nullptr) {
    close(proc_fd);
    return -1;
  }
  size_t filled = 0;
  bool failed = false;
  while (filled < slot_count) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    if (!is_pid_name(entry->d_name)) {
      continue;
    }
    pid_t pid = pid_from_name(entry->d_name);
    proc_stat stat{};
    proc_stat_result result = read_proc_stat(proc_fd, entry->d_name, &stat);
    if (result == proc_stat_result::failed || pid < 0) {
      failed = true;
      break;
    }
    if (result == proc_stat_result::read && stat.pgrp == group) {
      slots[filled++] = pid;
    }
  }
  closedir(dir);
  if (failed) {
    return -1;
  }
  return static_cast<int>(filled * sizeof(pid_t));
}
