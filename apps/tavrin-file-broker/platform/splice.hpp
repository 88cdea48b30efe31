// Moving file pages towards standard output without copying them through
// the broker, by page reference through a pipe (Linux splice). Where the
// system has no such call, every move fails with ENOSYS and the caller
// copies instead.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace broker {

// A close-on-exec pipe that holds at least capacity bytes of any range of a
// file, so that a whole chunk fits before anything reads it. False (nothing
// left open) when the system cannot give one.
bool open_page_pipe(std::size_t capacity, int& read_fd, int& write_fd);

// One move of up to length bytes from from_fd to to_fd, one of which is a
// pipe. With from_offset the source is a file read at that position, which
// then advances (the file's own position is never used or moved), and a
// full pipe fails at once with EAGAIN rather than wait for a reader.
// Without it the source is a pipe, and to_fd waits as its own mode says.
// Bytes moved, 0 at the end of the source, -1 with errno set.
ssize_t move_pages(int from_fd, std::uint64_t* from_offset, int to_fd, std::size_t length);

// Whether moving pages into fd can work at all: a pipe or a socket.
bool takes_pages(int fd);

}  // namespace broker
