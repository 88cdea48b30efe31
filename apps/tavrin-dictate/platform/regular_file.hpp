// Reads a small file of the program's own model whole into memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tavrin::platform {

// The whole content of the regular file at `path`, of at most `maxBytes`;
// none when it cannot be opened, is no regular file (a pipe is refused, not
// waited on), a read fails, or it holds more than `maxBytes`.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes);

}  // namespace tavrin::platform
