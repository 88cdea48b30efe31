// A path opened beneath a directory in one kernel call that refuses every
// symbolic link and every way out of the directory, where the kernel has
// such a call (Linux openat2). Elsewhere, or where a filter refuses the
// call, the caller walks the path itself.
#pragma once

namespace broker {

enum class beneath_outcome {
  opened,       // fd is the opened path
  refused,      // the path cannot be opened as asked; the walk would fail too
  unavailable,  // no answer from the kernel: walk one component at a time
};

struct beneath_result {
  beneath_outcome outcome;
  int fd;
};

// Opens path, relative and without a leading slash, beneath dir_fd (never
// closed here) with the open flags given.
beneath_result open_beneath(int dir_fd, const char* path, int flags);

}  // namespace broker
