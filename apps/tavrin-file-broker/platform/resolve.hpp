// A path opened beneath a directory in one kernel call that refuses every
// symbolic link and every way out of the directory, where the kernel has
// such a call (Linux openat2). Elsewhere, or where a filter refuses the
// call, the caller walks the path itself.
#pragma once

namespace broker {

// Opens path, relative and without a leading slash, beneath dir_fd (never
// closed here) with the open flags given. Returns the new descriptor, or -1
// with errno set; ENOSYS where this system has no such call.
int open_beneath(int dir_fd, const char* path, int flags);

// True when an error of open_beneath says that the call itself cannot be
// used here (missing, refused by a filter, or without these flags) rather
// than that the path was refused. Only an answer about a path that must
// open tells the two apart: every other call's error is the path's.
bool beneath_unavailable(int error);

}  // namespace broker
