// The read side of the broker: whole small files, directory listings, the
// file identity string and chunks of large files in asset mode.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "broker_state.hpp"

namespace broker {

inline constexpr std::size_t listing_size = 65536;
inline constexpr std::size_t listing_entries_max = 4096;
inline constexpr std::size_t identity_size = 256;
// Largest asset file, and so also the largest "A" offset.
inline constexpr std::uint64_t asset_size_max = 104857600;
inline constexpr std::size_t asset_chunk_max = 196608;
inline constexpr std::size_t asset_header_room = 288;

// Bytes a reply carries; released by whoever holds it.
struct byte_buffer {
  std::unique_ptr<unsigned char[]> data;
  std::size_t length = 0;
};

// Reads a regular, singly linked file of at most file_bound bytes from the
// descriptor's position. False (and an empty out) on any refusal or error.
bool read_bytes(int fd, std::uint64_t file_bound, byte_buffer& out);

// Writes the listing records of dir_fd into buffer (listing_size bytes),
// regular files of at most file_bound bytes among them. Always closes dir_fd.
bool list_directory(int dir_fd, std::uint64_t file_bound, unsigned char* buffer,
                    std::size_t& length);

// Formats the identity string of one status query into out (identity_size).
bool file_identity(const struct stat& status, char* out);

// Builds the "A" payload for path at offset (the header line, then the
// chunk), reusing or replacing the kept asset_file.
bool read_asset(broker_state& state, int root_fd, const char* path, std::uint64_t offset,
                byte_buffer& out);

// Closes the kept asset file, if any, and forgets its path.
void drop_asset_file(broker_state& state);

}  // namespace broker
