// Reads request lines from standard input, serves them one at a time and
// answers each completely on standard output before reading the next.
#pragma once

#include <cstddef>
#include <cstdint>

namespace broker {

inline constexpr std::size_t request_line_size = 4160;
inline constexpr unsigned requests_per_run = 8192;

// The number in 1 to 9 ASCII digits and nothing else (no sign, no blanks),
// as the bound argument and the "A" offset are written.
bool parse_short_decimal(const char* text, std::uint64_t& value);

// Serves requests against root_fd until the loop ends; closes root_fd and
// any kept asset file before returning.
void command_loop(int root_fd);

}  // namespace broker
