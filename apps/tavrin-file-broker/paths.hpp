// Which request paths the broker may touch, and the walk that opens them one
// component at a time without ever following a symbolic link.
#pragma once

#include <fcntl.h>

#include <cstddef>

namespace broker {

// Longest request path, name or root path, in bytes.
inline constexpr std::size_t path_max_length = 4095;

// How every walk opens a directory, and the last component in file mode:
// never through a symbolic link, never inherited by a child. O_NONBLOCK lets
// a named pipe open at once; O_NOCTTY keeps a terminal from becoming the
// controlling terminal of a broker that leads its own session.
inline constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int file_open_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// True when the name is refused: protected, malformed, "." or "..".
bool private_name(const char* name);

// True when a normal-mode request path may be used. The empty path means
// the root and is accepted only with allow_empty.
bool valid_path(const char* path, bool allow_empty);

// True when an asset-mode request path may be used (shape rules only).
bool valid_asset_path(const char* path);

// How open_relative walks: in one kernel call where the kernel answers one
// (falling back to the components where it does not), or one component at
// a time from the start, where the kernel is known not to answer.
enum class walk_method { beneath_first, components };

// Walks path from dir_fd (never closed here). With dirs_only every component
// must be a directory; otherwise the last one is opened as a file. Returns a
// new close-on-exec descriptor owned by the caller, or -1.
int open_relative(int dir_fd, const char* path, bool dirs_only,
                  walk_method method = walk_method::beneath_first);

// The walk method for this run: whether the kernel answers a one-call open
// beneath dir_fd.
walk_method choose_walk_method(int dir_fd);

}  // namespace broker
