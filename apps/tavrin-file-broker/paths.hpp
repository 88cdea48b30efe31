// Which request paths the broker may touch, and the walk that opens them one
// component at a time without ever following a symbolic link.
#pragma once

#include <cstddef>

namespace broker {

// Longest request path, name or root path, in bytes.
inline constexpr std::size_t path_max_length = 4095;

// True when the name is refused: protected, malformed, "." or "..".
bool private_name(const char* name);

// True when a normal-mode request path may be used. The empty path means
// the root and is accepted only with allow_empty.
bool valid_path(const char* path, bool allow_empty);

// True when an asset-mode request path may be used (shape rules only).
bool valid_asset_path(const char* path);

// Walks path from dir_fd (never closed here). With dirs_only every component
// must be a directory; otherwise the last one is opened as a file. Returns a
// new close-on-exec descriptor owned by the caller, or -1.
int open_relative(int dir_fd, const char* path, bool dirs_only);

}  // namespace broker
