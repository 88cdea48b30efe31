// Which request paths the broker may touch, and the walk that opens them one
// component at a time without ever following a symbolic link.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <optional>

namespace broker {

// Longest request path, name or root path, in bytes.
inline constexpr std::size_t path_max_length = 4095;

// How every walk opens a directory, and the last component in file mode:
// never through a symbolic link, never inherited by a child. O_NONBLOCK lets
// a named pipe open at once; O_NOCTTY keeps a terminal from becoming the
// controlling terminal of a broker that leads its own session.
inline constexpr int directory_open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int file_open_flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// How the component walk opens a directory it only passes through: asking
// for search permission alone, as a lookup by name needs, so that a
// directory the user may search but not read (0711) lets the walk through,
// as it lets the one-call open through. Such a descriptor serves only as the
// base of the next open; the last component is opened with the flags above.
#if defined(O_PATH)
inline constexpr int passing_open_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
inline constexpr int passing_open_flags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int passing_open_flags = directory_open_flags;
#endif

// True when the name is refused: protected, malformed, "." or "..".
bool private_name(const char* name);

// True when a normal-mode request path may be used. The empty path means
// the root and is accepted only with allow_empty.
bool valid_path(const char* path, bool allow_empty);

// True when an asset-mode request path may be used (shape rules only).
bool valid_asset_path(const char* path);

// How a run walks its request paths, chosen once at start-up: in one kernel
// call (openat2), or one component at a time where the kernel has no such
// call for the broker. Never both: a path the one call refuses stays refused.
enum class walk_method { beneath, components };

// Walks path from dir_fd (never closed here). With dirs_only every component
// must be a directory; otherwise the last one is opened as a file. Returns a
// new close-on-exec descriptor owned by the caller, or -1.
int open_relative(int dir_fd, const char* path, bool dirs_only, walk_method method);

// The walk method for this run, from one open of "." beneath dir_fd:
// nothing when that open fails for another reason than the call being
// unavailable, which leaves the run without a walk it can trust.
std::optional<walk_method> choose_walk_method(int dir_fd);

}  // namespace broker
