// The conditional write of "W": create, replace or delete one file only if
// it still holds what the client expects, published atomically and durably.
#pragma once

#include <cstddef>
#include <cstdint>

#include "broker_state.hpp"

namespace broker {

// True when the file at fd's position reads (under file_bound) as exactly
// the expected bytes.
bool holds_expected(int fd, std::uint64_t file_bound, const unsigned char* expected,
                    std::size_t expected_length);

// Lengths of -1 mean "must not exist" (expected) and "delete" (new); the
// caller refuses both at once. True once the change is made and on storage.
// Takes the state's file_bound and numbers its temporary file from the
// state's temporary_sequence.
bool write_bytes(broker_state& state, int root_fd, const char* path, const unsigned char* expected,
                 std::int64_t expected_length, const unsigned char* replacement,
                 std::int64_t new_length);

}  // namespace broker
