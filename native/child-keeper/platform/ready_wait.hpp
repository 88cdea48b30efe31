// Stands in for the kqueue that a waiting thread would block on: a wait with
// no timeout for any of a set of descriptors to turn readable (or to hang
// up), which another thread can cut short through a wake descriptor.
#pragma once

#include <cstddef>

// A close-on-exec, non-blocking wake descriptor, or -1.
int open_wake();

// Makes the next wait_ready on `wake` return; safe from any thread.
void signal_wake(int wake);

// Blocks until one of `fds` is readable, hangs up or is invalid, or `wake`
// was signalled (which the call then clears). ready[i] tells which of the
// `count` descriptors did. False on a failure of the wait itself.
bool wait_ready(int wake, const int* fds, bool* ready, size_t count);
