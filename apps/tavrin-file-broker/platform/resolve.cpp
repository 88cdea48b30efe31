#include "platform/resolve.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

// Older C library headers lack the kernel's names; the values are fixed.
#ifndef RESOLVE_NO_SYMLINKS
#define RESOLVE_NO_SYMLINKS 0x04
#endif
#ifndef RESOLVE_BENEATH
#define RESOLVE_BENEATH 0x08
#endif

namespace broker {
namespace {

// The kernel's first version of the argument record; every kernel that has
// the call knows it.
struct open_how_v0 {
  std::uint64_t flags;
  std::uint64_t mode;
  std::uint64_t resolve;
};

}  // namespace

beneath_result open_beneath(int dir_fd, const char* path, int flags) {
#ifdef SYS_openat2
  open_how_v0 how{static_cast<std::uint64_t>(static_cast<unsigned>(flags)), 0,
                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS};
  long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  if (fd >= 0) {
    return {beneath_outcome::opened, static_cast<int>(fd)};
  }
  switch (errno) {
    // No such call, or a filter in front of it.
    case ENOSYS:
    case EPERM:
    // A kernel that knows the call but not these flags or this record.
    case EINVAL:
    case E2BIG:
    // A rename raced a ".." step, or a ".." stepped above dir_fd: the walk
    // opens such components as they are.
    case EAGAIN:
    case EXDEV:
      return {beneath_outcome::unavailable, -1};
    default:
      return {beneath_outcome::refused, -1};
  }
#else
  (void)dir_fd;
  (void)path;
  (void)flags;
  return {beneath_outcome::unavailable, -1};
#endif
}

}  // namespace broker
