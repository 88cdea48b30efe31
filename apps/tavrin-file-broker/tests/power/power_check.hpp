// The tree that the power-cut tests' workload makes, the journal it writes
// of it, and the check of a tree on disk against that journal, shared by the
// guest's driver and the checker's own tests.
//
// A journal is the text the driver reports, one line each:
//   DIR <slot> <name>                        the tree before the workload
//   FILE <slot> <name> <size> <tag>
//   BROKER <pid>                             a workload broker started
//   RUN
//   REQ <seq> create|replace <slot> <name> <size> <tag> <temporary>
//   REQ <seq> delete <slot> <name>
//   REQ <seq> move <slot> <new name>
//   ACK <seq>                                the request is durable
//   FAIL <why>
// A request announced and not acknowledged is the one in flight.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace power {

// Sizes that stay in the page cache: empty, a few bytes, several pages and
// about a MiB, so that an unsynced file is lost rather than written back.
inline constexpr std::size_t sizes[] = {0, 37, 3 * 4096 + 17, 1048576 - 123};
inline constexpr std::uint64_t broker_bound = 2097152;
// Directory slots: three under the root and one inside the first, so that
// renames move whole subtrees. Each keeps its slot while its name changes.
inline constexpr int slot_count = 4;
inline constexpr int slot_parent[slot_count] = {-1, -1, -1, 0};
inline constexpr int files_per_directory = 4;

// Where report() writes; the guest's second serial port.
extern int report_fd;
// Lines reported so far.
extern std::size_t report_lines;
void report(const std::string& line);
// Opens the device for report(), a serial port set raw if it is one.
void open_report(const std::string& device);
// Reports "FAIL why" and exits with status 1.
[[noreturn]] void fail(const std::string& why);

// Content of a given tag and size: the same bytes on every boot.
std::string content(std::uint64_t tag, std::size_t size);

struct file_state {
  std::size_t size = 0;
  std::uint64_t tag = 0;
  bool operator==(const file_state&) const = default;
};

// Files by (directory slot, name); -1 is the root.
using file_key = std::pair<int, std::string>;

struct tree_model {
  std::string slot_name[slot_count];
  std::map<file_key, file_state> files;

  std::string directory(int slot) const;
  std::string path(const file_key& key) const;
};

// One request as the report announces it.
struct request {
  std::uint64_t seq = 0;
  std::string kind;  // create, replace, delete, move
  file_key key;
  file_state next;
  unsigned temporary = 0;  // the broker's temporary sequence for creates and replaces
  int slot = -1;           // move
  std::string new_name;    // move
  long broker = 0;         // the pid of the broker that served it (the last BROKER before it)
};

// The journal's lines that describe a tree: DIR and FILE.
std::vector<std::string> tree_lines(const tree_model& tree);
void apply(tree_model& tree, const request& r);
std::optional<file_state> lookup(const tree_model& tree, const file_key& key);

// The broker as a child over pipes.
struct broker_process {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
  int requests = 0;
};

broker_process start_broker(const std::string& program, const std::string& root);
void stop_broker(broker_process& broker);
// Sends one request and returns its payload, or nothing for "ERR".
std::optional<std::string> ask(broker_process& broker, const std::string& line,
                               const std::string& payload = "");
bool broker_write(broker_process& broker, const std::string& path,
                  const std::optional<std::string>& expected,
                  const std::optional<std::string>& next);

struct journal {
  bool present = false;  // a boot has run before this one
  tree_model base;
  std::vector<request> acknowledged;
  std::optional<request> pending;  // announced, not acknowledged
  std::vector<long> brokers;       // pids of that boot's workload brokers
  bool failed = false;             // that boot reported a failure itself
};

// The journal in the file or device at path ("-": none).
journal read_journal(const std::string& path);
journal parse_journal(std::string text);

void sync_directory(const std::string& path);

// The whole check: the tree on disk, the tree through the broker, a write
// beside every leftover, then the leftovers cleared as a client would.
// Reports "CHECK ok ..." and returns the tree found; reports every fault and
// exits with status 1 on any.
tree_model check(const std::string& program, const std::string& tree_root, const journal& j);

}  // namespace power
