// Stands in for proc_listpids(PROC_PGRP_ONLY): the processes of one process
// group, ended but uncollected ones included. /proc lists every process;
// getpgid(2) gives the group of each (the same value as field 5 of
// /proc/PID/stat, at a fraction of the cost of reading that file).
#pragma once

#include <sys/types.h>

#include <cstddef>

// Writes the ids of the members of group `group` into `slots` (room for
// `slot_count` ids) and returns the number of bytes filled, or -1 when /proc
// cannot be listed. The scan stops when the slots are full, so a full result
// may be incomplete: the caller treats it as such.
int list_group(pid_t group, pid_t* slots, size_t slot_count);
