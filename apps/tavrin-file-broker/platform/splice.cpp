/*
 * Sizes a pipe for a whole chunk and moves pages through it by splice, leaving the pipe ends and
 * the file offset with the caller, since nothing is kept between calls.
 */
#include "platform/splice.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace broker {

bool open_page_pipe(std::size_t capacity, int& read_fd, int& write_fd) {
  read_fd = -1;
  write_fd = -1;
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) {
    return false;
  }
  // A range that starts inside a page takes one slot more than its length
  // in pages; one more spare slot costs nothing.
  std::size_t slots =
      (capacity + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) + 2;
  // With 4096-byte pages a capacity of 10000 needs 3 pages, so 5 slots and 20480 bytes.
  std::size_t wanted = slots * static_cast<std::size_t>(page);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    return false;
  }
  int size = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(wanted));
  // The kernel may round the request up, so a larger pipe is accepted and only a smaller one
  // refused.
  if (size < 0 || static_cast<std::size_t>(size) < wanted) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  read_fd = ends[0];
  write_fd = ends[1];
  return true;
#else
  (void)capacity;
  return false;
#endif
}

ssize_t move_pages(int from_fd, std::uint64_t* from_offset, int to_fd, std::size_t length) {
#if defined(__linux__)
  loff_t offset = from_offset != nullptr ? static_cast<loff_t>(*from_offset) : 0;
  unsigned flags = SPLICE_F_MOVE | (from_offset != nullptr ? SPLICE_F_NONBLOCK : 0u);
  ssize_t moved =
      splice(from_fd, from_offset != nullptr ? &offset : nullptr, to_fd, nullptr, length, flags);
  // The kernel advances only the local copy; a failure or the end of the file leaves the caller's
  // offset as it was.
  if (moved > 0 && from_offset != nullptr) {
    *from_offset += static_cast<std::uint64_t>(moved);
  }
  return moved;
#else
  (void)from_fd;
  (void)from_offset;
  (void)to_fd;
  (void)length;
  errno = ENOSYS;
  return -1;
#endif
}

bool takes_pages(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode));
}

}  // namespace broker
