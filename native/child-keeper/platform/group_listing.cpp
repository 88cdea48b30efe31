#include "platform/group_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// Directory entries are read straight into the caller's stack frame: the
// census allocates nothing.
constexpr size_t entries_buffer_size = 32768;

// The pid a /proc entry name stands for, or -1 for any other name.
pid_t pid_from_name(const char* name) {
  if (*name < '1' || *name > '9') {
    return -1;
  }
  long value = 0;
  for (const char* c = name; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') {
      return -1;
    }
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) {
      return -1;
    }
  }
  return static_cast<pid_t>(value);
}

enum class scan_step { more, done, failed };

// Looks at one batch of entries; *filled grows with every member found.
scan_step scan_entries(const char* entries, size_t size, pid_t group, pid_t* slots,
                       size_t slot_count, size_t* filled) {
  size_t offset = 0;
  while (offset < size) {
    if (*filled == slot_count) {
      return scan_step::done;  // full: the caller treats it as incomplete
    }
    dirent64 entry;
    size_t header = offsetof(dirent64, d_name);
    if (size - offset < header) {
      return scan_step::failed;
    }
    std::memcpy(&entry, entries + offset, header);
    if (entry.d_reclen <= header || entry.d_reclen > size - offset) {
      return scan_step::failed;
    }
    const char* name = entries + offset + header;
    offset += entry.d_reclen;
    if (strnlen(name, entry.d_reclen - header) == entry.d_reclen - header) {
      return scan_step::failed;
    }
    pid_t pid = pid_from_name(name);
    if (pid < 0) {
      continue;
    }
    // The kernel answers for any process, ended but uncollected ones
    // included: the same value as field 5 of /proc/PID/stat, at a fraction
    // of the cost of reading that file.
    pid_t pgrp = getpgid(pid);
    if (pgrp < 0 && errno != ESRCH) {
      return scan_step::failed;
    }
    if (pgrp == group) {
      slots[(*filled)++] = pid;
    }
  }
  return scan_step::more;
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
  alignas(dirent64) char entries[entries_buffer_size];
  size_t filled = 0;
  scan_step step = scan_step::more;
  while (step == scan_step::more) {
    ssize_t got = getdents64(proc_fd, entries, sizeof(entries));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      step = got == 0 ? scan_step::done : scan_step::failed;
      break;
    }
    step = scan_entries(entries, static_cast<size_t>(got), group, slots, slot_count, &filled);
  }
  close(proc_fd);
  if (step == scan_step::failed) {
    return -1;
  }
  return static_cast<int>(filled * sizeof(pid_t));
}
