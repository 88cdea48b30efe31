// Stands in for the audit token's pid version: a value that tells apart two
// processes that held the same pid one after the other. On Linux that is the
// process's start time (clock ticks after boot), which does not fit 32 bits on
// a machine that has been up for long, hence 64 bits.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The pid version of process `pid` as it is now; false when it cannot be read.
bool read_pid_version(pid_t pid, int64_t* version);

// The identity of a child this process has just started. Linux cannot start it
// suspended, but an uncollected child keeps its pid: the version is taken
// while a pidfd holds the process and is kept only if that very process is
// still an uncollected child of ours afterwards.
bool take_child_identity(pid_t pid, int64_t* version);
