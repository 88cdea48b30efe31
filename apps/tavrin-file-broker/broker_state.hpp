// Process-wide settings of one broker run. The command loop owns them; the
// readers consult them. The broker has one thread, so plain globals suffice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace broker {

inline constexpr std::uint64_t default_file_bound = 65536;
inline constexpr std::uint64_t largest_file_bound = 33554432;
inline constexpr std::size_t asset_path_size = 4096;

// Largest file that "R" reads, "L" lists and "W" accepts or compares.
extern std::uint64_t file_bound;
// Set by "--asset-readonly": only "A" is served.
extern bool asset_readonly;
// Asset mode: the one file kept open between "A" requests, or -1.
extern int asset_file;
// The request path asset_file was opened under; empty when nothing is kept.
extern char asset_path[asset_path_size];

}  // namespace broker
