// The conditional write of "W": create, replace or delete one file only if
// it still holds what the client expects, published atomically and durably.
#pragma once

#include <cstddef>
#include <cstdint>

namespace broker {

// True when the file at fd's position reads (under file_bound) as exactly
// the expected bytes.
bool holds_expected(int fd, const unsigned char* expected, std::size_t expected_length);

// Lengths of -1 mean "must not exist" (expected) and "delete" (new); the
// caller refuses both at once. True once the change is made and on storage.
bool write_bytes(int root_fd, const char* path, const unsigned char* expected,
                 std::int64_t expected_length, const unsigned char* replacement,
                 std::int64_t new_length);

}  // namespace broker
