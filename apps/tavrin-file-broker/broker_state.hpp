// What one broker run knows beyond the request at hand: the settings of its
// command line and the little that lives from one request to the next. The
// program makes one record at start-up and hands it to the command loop,
// which passes it down to whatever needs a part of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "paths.hpp"

namespace broker {

inline constexpr std::uint64_t default_file_bound = 65536;
inline constexpr std::uint64_t largest_file_bound = 33554432;
inline constexpr std::size_t asset_path_size = 4096;

struct broker_state {
  // Largest file that "R" reads, "L" lists and "W" accepts or compares.
  std::uint64_t file_bound = default_file_bound;
  // Set by "--asset-readonly": only "A" is served.
  bool asset_readonly = false;
  // How every path of the run is walked, chosen once at start-up.
  walk_method walk = walk_method::components;
  // Asset mode: the one file kept open between "A" requests, or -1.
  int asset_file = -1;
  // The request path asset_file was opened under; empty when nothing is kept.
  char asset_path[asset_path_size] = {};
  // Numbers the temporary files of this run's writes; the first one is 1.
  std::uint32_t temporary_sequence = 0;
};

}  // namespace broker
