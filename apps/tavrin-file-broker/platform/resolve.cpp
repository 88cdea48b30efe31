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

int open_beneath(int dir_fd, const char* path, int flags) {
#ifdef SYS_openat2
  open_how_v0 how{static_cast<std::uint64_t>(static_cast<unsigned>(flags)), 0,
                  RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS};
  long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)dir_fd;
  (void)path;
  (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

bool beneath_unavailable(int error) {
  switch (error) {
    // No such call, or a filter in front of it.
    case ENOSYS:
    case EPERM:
    // A kernel that knows the call but not these flags or this record.
    case EINVAL:
    case E2BIG:
      return true;
    // EXDEV and EAGAIN among them: a ".." that would leave the directory,
    // or one that a rename raced. The component walk would open such a
    // component as it is, so they are refusals, never a reason to walk.
    default:
      return false;
  }
}

}  // namespace broker
