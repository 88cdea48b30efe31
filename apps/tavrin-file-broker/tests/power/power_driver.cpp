// The workload of the power-cut test, run as the guest's only program.
//
//   tavrin-power-driver BROKER MOUNT JOURNAL REPORT CYCLE SEED OPS [LOG_DEVICE]
//
// First it checks the tree under MOUNT/tree against JOURNAL, which holds
// the report of the boot that was cut (empty on the first boot): the tree
// must be the one the acknowledged requests made, with the request in
// flight at the cut either done or not done, and nothing else in it but a
// temporary file of that request. It checks through the broker too, and
// writes beside any leftover before clearing it. Then it writes the tree it
// found to REPORT and runs conditional creates, replaces and deletes
// through a fresh broker, with directory renames of its own between them,
// until the power is cut or OPS requests are done (0: no limit). Each
// request is announced on REPORT before it starts and acknowledged there
// once it is durable, both drained to the host before the driver goes on.
//
// With LOG_DEVICE, the name of a log-writes device under MOUNT, the driver
// marks that device's log after each RUN, REQ and ACK it reports, so that
// each point of the log knows how much of the report stood there.
//
// Exit status 0 after a clean check and OPS requests, 1 on any failure
// (told on REPORT as a line "FAIL ...").

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "power_check.hpp"

extern char** environ;

namespace {

using namespace power;

// A broker serves at most 8192 requests; the driver starts a new one well
// before.
constexpr int requests_per_broker = 8000;

struct random_source {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

void pause_ms(std::uint64_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The log-writes device under the tree, when the guest records its block
// writes: after each line that RUN, REQ or ACK, a mark "j<lines>" in its log
// tells how much of the report stood at that point of the writes.
std::string log_device;

void mark() {
  if (log_device.empty()) {
    return;
  }
  std::string label = "j" + std::to_string(report_lines);
  const char* program = "/bin/dmsetup";
  char* argv[] = {const_cast<char*>(program),
                  const_cast<char*>("message"),
                  log_device.data(),
                  const_cast<char*>("0"),
                  const_cast<char*>("mark"),
                  label.data(),
                  nullptr};
  pid_t pid = -1;
  int error = posix_spawn(&pid, program, nullptr, nullptr, argv, environ);
  int status = 0;
  if (error != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fail("cannot mark the log of " + log_device);
  }
}

void announce_tree(const tree_model& tree) {
  for (const std::string& line : tree_lines(tree)) {
    report(line);
  }
}

void run(const std::string& program, const std::string& tree_root, tree_model tree,
         std::uint64_t cycle, std::uint64_t seed, std::uint64_t ops) {
  random_source random{seed * 0x2545f4914f6cdd1dULL + 1};
  broker_process broker = start_broker(program, tree_root);
  report("BROKER " + std::to_string(broker.pid));
  report("RUN");
  mark();
  unsigned temporary = 0;
  for (std::uint64_t seq = 1; ops == 0 || seq <= ops; ++seq) {
    if (broker.requests >= requests_per_broker) {
      stop_broker(broker);
      broker = start_broker(program, tree_root);
      temporary = 0;
      report("BROKER " + std::to_string(broker.pid));
    }
    std::string seq_text = std::to_string(seq);
    if (random.below(10) == 0) {
      // The driver's own rename, synced in the parent, so that it is as
      // durable as the writes around it.
      int slot = static_cast<int>(random.below(slot_count));
      std::string name = "d" + std::to_string(slot) + "-" + std::to_string(cycle) + "-" + seq_text;
      std::string parent = tree.directory(slot_parent[slot]);
      std::string parent_path = parent.empty() ? tree_root : tree_root + "/" + parent;
      report("REQ " + seq_text + " move " + std::to_string(slot) + " " + name);
      mark();
      if (rename((tree_root + "/" + tree.directory(slot)).c_str(),
                 (parent_path + "/" + name).c_str()) != 0) {
        fail("rename of directory slot " + std::to_string(slot) + ": " + std::strerror(errno));
      }
      sync_directory(parent_path + "/" + name);
      sync_directory(parent_path);
      tree.slot_name[slot] = name;
    } else {
      file_key key{static_cast<int>(random.below(slot_count + 1)) - 1,
                   "f" + std::to_string(random.below(files_per_directory))};
      std::optional<file_state> old_state = lookup(tree, key);
      request r;
      r.key = key;
      r.next = {sizes[random.below(std::size(sizes))], cycle * 1000000 + seq};
      if (!old_state) {
        r.kind = "create";
      } else {
        r.kind = random.below(3) == 0 ? "delete" : "replace";
      }
      std::string head =
          "REQ " + seq_text + " " + r.kind + " " + std::to_string(key.first) + " " + key.second;
      if (r.kind == "delete") {
        report(head);
      } else {
        report(head + " " + std::to_string(r.next.size) + " " + std::to_string(r.next.tag) + " " +
               std::to_string(temporary + 1));
      }
      mark();
      std::optional<std::string> expected;
      if (old_state) {
        expected = content(old_state->tag, old_state->size);
      }
      std::optional<std::string> next;
      if (r.kind != "delete") {
        next = content(r.next.tag, r.next.size);
        ++temporary;
      }
      if (!broker_write(broker, tree.path(key), expected, next)) {
        fail("request " + seq_text + " (" + r.kind + " " + tree.path(key) + ") answered ERR");
      }
      apply(tree, r);
    }
    report("ACK " + seq_text);
    mark();
    // A short pause after each acknowledgement, as a client between edits,
    // gives the cut time to land before the next request syncs anything.
    pause_ms(random.below(20));
  }
  stop_broker(broker);
  report("DONE");
}

tree_model first_tree(const std::string& tree_root, const std::string& mount) {
  if (mkdir(tree_root.c_str(), 0755) != 0) {
    fail("cannot make " + tree_root + ": " + std::strerror(errno));
  }
  sync_directory(mount);
  tree_model tree;
  for (int slot = 0; slot < slot_count; ++slot) {
    tree.slot_name[slot] = "d" + std::to_string(slot);
    std::string path = tree_root + "/" + tree.directory(slot);
    if (mkdir(path.c_str(), 0755) != 0) {
      fail("cannot make " + path);
    }
    std::string parent = tree.directory(slot_parent[slot]);
    sync_directory(parent.empty() ? tree_root : tree_root + "/" + parent);
  }
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr, "usage: %s BROKER MOUNT JOURNAL REPORT CYCLE SEED OPS [LOG_DEVICE]\n",
                 argv[0]);
    return 2;
  }
  if (argc == 9) {
    log_device = argv[8];
  }
  std::string program = argv[1];
  std::string mount = argv[2];
  std::string tree_root = mount + "/tree";
  open_report(argv[4]);
  std::uint64_t cycle = std::strtoull(argv[5], nullptr, 10);
  std::uint64_t seed = std::strtoull(argv[6], nullptr, 10);
  std::uint64_t ops = std::strtoull(argv[7], nullptr, 10);
  umask(022);
  journal j = read_journal(argv[3]);
  tree_model tree;
  if (!j.present) {
    tree = first_tree(tree_root, mount);
    report("CHECK first boot");
  } else {
    tree = check(program, tree_root, j);
  }
  announce_tree(tree);
  run(program, tree_root, tree, cycle, seed, ops);
  return 0;
}
