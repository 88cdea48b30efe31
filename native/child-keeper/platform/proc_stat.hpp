// The few fields of /proc/PID/stat that the addon relies on.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct proc_stat {
  char state;          // field 3: 'R', 'S', 'Z', ...
  pid_t ppid;          // field 4
  pid_t pgrp;          // field 5
  pid_t session;       // field 6
  uint64_t starttime;  // field 22: clock ticks after boot
};

enum class proc_stat_result { read, vanished, failed };

// Reads "<name>/stat" below the open /proc directory `proc_fd`. A process
// that is gone before or while it is read gives vanished, so that a scan of
// /proc can tell a race apart from a listing that cannot be trusted.
proc_stat_result read_proc_stat(int proc_fd, const char* name, proc_stat* out);
