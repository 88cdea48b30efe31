// Stands in for a kqueue EVFILT_PROC NOTE_EXIT watch: a wait between rollback
// passes that ends as soon as the child ends. A pidfd turns readable once its
// process has ended.
#pragma once

#include <sys/types.h>

#include <cstdint>

// A close-on-exec descriptor that turns readable once `pid` has ended, or -1.
// `pid` must be an uncollected child of ours, so that it names no other process.
int watch_child_end(pid_t pid);

// Waits at most `timeout_ms` for the watch to turn readable. An interrupted
// wait goes on for the rest of the time.
void wait_child_end(int watch, int64_t timeout_ms);
