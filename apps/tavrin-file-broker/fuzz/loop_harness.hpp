// Runs the broker's command loop in-process over one input held in memory,
// against a temporary tree rebuilt before every run, and checks what came
// out: every reply framed and exactly what the tree allows, nothing of a
// file outside the root or under a protected name, the tree outside the
// root untouched, no temporary file of a write left behind and no
// descriptor left open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace broker_fuzz {

// The first byte of an input chooses the mode and the bound; the rest is
// what the broker reads.
struct run_settings {
  bool asset_mode = false;
  std::uint64_t bound = 65536;
};
run_settings settings_of(std::uint8_t first);

class loop_harness {
 public:
  loop_harness();
  ~loop_harness();
  loop_harness(const loop_harness&) = delete;
  loop_harness& operator=(const loop_harness&) = delete;

  // One run over the input (settings byte first). Returns a description of
  // every property that failed; empty when all held.
  std::vector<std::string> run(const std::uint8_t* data, std::size_t size);

  const std::string& root() const { return root_; }

 private:
  void build_tree();
  void clear_root();
  std::map<std::string, std::string> outside_snapshot() const;

  std::string base_;
  std::string root_;
  std::string outside_;
  std::map<std::string, std::string> outside_before_;
};

}  // namespace broker_fuzz
