// Reads request lines from standard input, serves them one at a time and
// answers each completely on standard output before reading the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "broker_state.hpp"

namespace broker {

inline constexpr std::size_t request_line_size = 4160;
inline constexpr unsigned requests_per_run = 8192;

// Writes head and body to fd as one reply. Replies bypass stdio: each goes
// out whole in one vectored write where the pipe allows, so it is flushed
// when this returns and never copied into a buffer.
bool write_reply(int fd, const void* head, std::size_t head_length, const void* body,
                 std::size_t body_length);

// The number in 1 to 9 ASCII digits and nothing else (no sign, no blanks),
// as the bound argument and the "A" offset are written.
bool parse_short_decimal(const char* text, std::uint64_t& value);

// Serves requests read from input_fd against root_fd, replying on
// output_fd, until the loop ends; closes root_fd and any kept asset file
// before returning. The program passes its standard input and output.
void command_loop(broker_state& state, int root_fd, int input_fd, int output_fd);

}  // namespace broker
