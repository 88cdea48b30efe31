// The check of the power-cut tests: a tree on disk against the journal of
// the boot that was cut.

#include "power_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

extern char** environ;

namespace power {

int report_fd = -1;
std::size_t report_lines = 0;

void report(const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t put = write(report_fd, data, left);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      std::perror("report");
      std::exit(1);
    }
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  // The host reads the line once it has left the serial port, which is
  // before anything that it announces or acknowledges happens next.
  if (isatty(report_fd)) {
    tcdrain(report_fd);
  }
  ++report_lines;
}

void open_report(const std::string& device) {
  report_fd = open(device.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (report_fd == -1) {
    std::perror(device.c_str());
    std::exit(1);
  }
  termios mode{};
  if (tcgetattr(report_fd, &mode) == 0) {
    cfmakeraw(&mode);
    cfsetospeed(&mode, B115200);
    tcsetattr(report_fd, TCSANOW, &mode);
  }
}

[[noreturn]] void fail(const std::string& why) {
  report("FAIL " + why);
  std::exit(1);
}

// A fault in the tree that the check goes on past, so that one cut shows
// every write it lost.
int faults_found = 0;

void fault(const std::string& why) {
  report("FAIL " + why);
  ++faults_found;
}

// Content of a given tag and size: the same bytes on every boot.
std::string content(std::uint64_t tag, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t x = tag * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    bytes[i] = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string tree_model::directory(int slot) const {
  if (slot < 0) {
    return "";
  }
  std::string parent = directory(slot_parent[slot]);
  return parent.empty() ? slot_name[slot] : parent + "/" + slot_name[slot];
}

std::string tree_model::path(const file_key& key) const {
  std::string dir = directory(key.first);
  return dir.empty() ? key.second : dir + "/" + key.second;
}

std::vector<std::string> tree_lines(const tree_model& tree) {
  std::vector<std::string> lines;
  for (int slot = 0; slot < slot_count; ++slot) {
    lines.push_back("DIR " + std::to_string(slot) + " " + tree.slot_name[slot]);
  }
  for (const auto& [key, state] : tree.files) {
    lines.push_back("FILE " + std::to_string(key.first) + " " + key.second + " " +
                    std::to_string(state.size) + " " + std::to_string(state.tag));
  }
  return lines;
}

void apply(tree_model& tree, const request& r) {
  if (r.kind == "move") {
    tree.slot_name[r.slot] = r.new_name;
  } else if (r.kind == "delete") {
    tree.files.erase(r.key);
  } else {
    tree.files[r.key] = r.next;
  }
}

// --- the broker as a child over pipes -------------------------------------

void write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t put = write(fd, data, length);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      fail("writing to the broker: " + std::string(std::strerror(errno)));
    }
    data += put;
    length -= static_cast<std::size_t>(put);
  }
}

void read_exact(int fd, char* data, std::size_t length) {
  while (length > 0) {
    ssize_t got = read(fd, data, length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      fail("the broker's reply ended early");
    }
    data += got;
    length -= static_cast<std::size_t>(got);
  }
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    read_exact(fd, &c, 1);
    if (c == '\n') {
      return line;
    }
    line += c;
    if (line.size() > 64) {
      fail("the broker's reply line is too long");
    }
  }
}

broker_process start_broker(const std::string& program, const std::string& root) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string bound = std::to_string(broker_bound);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(root.c_str()), bound.data(),
                  nullptr};
  broker_process broker;
  int error = posix_spawn(&broker.pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (error != 0) {
    fail("cannot start the broker: " + std::string(std::strerror(error)));
  }
  broker.to = in[1];
  broker.from = out[0];
  if (read_line(broker.from) != "READY") {
    fail("the broker did not say READY");
  }
  return broker;
}

void stop_broker(broker_process& broker) {
  close(broker.to);
  close(broker.from);
  int status = 0;
  if (waitpid(broker.pid, &status, 0) != broker.pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fail("the broker did not end with status 0");
  }
  broker.pid = -1;
}

std::optional<std::string> ask(broker_process& broker, const std::string& line,
                               const std::string& payload) {
  ++broker.requests;
  std::string whole = line + "\n" + payload;
  write_all(broker.to, whole.data(), whole.size());
  std::string answer = read_line(broker.from);
  if (answer == "ERR") {
    return std::nullopt;
  }
  if (answer.rfind("OK ", 0) != 0) {
    fail("the broker answered \"" + answer + "\"");
  }
  std::size_t length = std::strtoull(answer.c_str() + 3, nullptr, 10);
  std::string body(length, '\0');
  read_exact(broker.from, body.data(), length);
  return body;
}

bool broker_write(broker_process& broker, const std::string& path,
                  const std::optional<std::string>& expected,
                  const std::optional<std::string>& next) {
  std::string line = "W\t" + path + "\t" +
                     (expected ? std::to_string(expected->size()) : std::string("-1")) + "\t" +
                     (next ? std::to_string(next->size()) : std::string("-1"));
  std::optional<std::string> answer =
      ask(broker, line, (expected ? *expected : "") + (next ? *next : ""));
  return answer && answer->empty();
}

// --- reading the journal ---------------------------------------------------

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) {
    out.push_back(word);
  }
  return out;
}

journal read_journal(const std::string& path) {
  if (path == "-") {
    return {};
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    fail("cannot open the journal " + path);
  }
  std::string text;
  char chunk[65536];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return parse_journal(std::move(text));
}

journal parse_journal(std::string text) {
  journal j;
  text.resize(strnlen(text.c_str(), text.size()));
  // A line that the cut broke off has no line feed; it is left out, which
  // for an acknowledgement means the request counts as in flight.
  std::size_t end = text.rfind('\n');
  text.resize(end == std::string::npos ? 0 : end + 1);
  std::istringstream lines(text);
  bool running = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::vector<std::string> w = words(line);
    if (w.empty()) {
      continue;
    }
    j.present = true;
    if (w[0] == "DIR" && w.size() == 3) {
      j.base.slot_name[std::stoi(w[1])] = w[2];
    } else if (w[0] == "FILE" && w.size() == 5) {
      j.base.files[{std::stoi(w[1]), w[2]}] = {std::stoul(w[3]), std::stoull(w[4])};
    } else if (w[0] == "BROKER" && w.size() == 2) {
      j.brokers.push_back(std::stol(w[1]));
    } else if (w[0] == "RUN") {
      running = true;
    } else if (w[0] == "FAIL") {
      j.failed = true;
    } else if (w[0] == "REQ" && w.size() >= 4 && running) {
      if (j.pending) {
        fail("journal: request " + w[1] + " announced before the last was acknowledged");
      }
      request r;
      r.broker = j.brokers.empty() ? 0 : j.brokers.back();
      r.seq = std::stoull(w[1]);
      r.kind = w[2];
      if (r.kind == "move" && w.size() == 5) {
        r.slot = std::stoi(w[3]);
        r.new_name = w[4];
      } else if (r.kind == "delete" && w.size() == 5) {
        r.key = {std::stoi(w[3]), w[4]};
      } else if ((r.kind == "create" || r.kind == "replace") && w.size() == 8) {
        r.key = {std::stoi(w[3]), w[4]};
        r.next = {std::stoul(w[5]), std::stoull(w[6])};
        r.temporary = static_cast<unsigned>(std::stoul(w[7]));
      } else {
        fail("journal: bad line: " + line);
      }
      j.pending = r;
    } else if (w[0] == "ACK" && w.size() == 2 && running) {
      if (!j.pending || j.pending->seq != std::stoull(w[1])) {
        fail("journal: acknowledgement of a request not in flight: " + line);
      }
      j.acknowledged.push_back(*j.pending);
      j.pending.reset();
    }
  }
  return j;
}

// --- the check -------------------------------------------------------------

std::string read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) {
    fail("cannot open " + path + ": " + std::strerror(errno));
  }
  std::string bytes;
  char chunk[65536];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  if (got < 0) {
    fail("cannot read " + path + ": " + std::strerror(errno));
  }
  close(fd);
  return bytes;
}

std::string describe(const std::optional<file_state>& state) {
  if (!state) {
    return "absent";
  }
  return std::to_string(state->size) + " bytes of tag " + std::to_string(state->tag);
}

// What the cut may have left of one name: the state before the request in
// flight and the state after it (the same when it does not touch the name).
struct choices {
  std::optional<file_state> before;
  std::optional<file_state> after;
};

std::optional<file_state> lookup(const tree_model& tree, const file_key& key) {
  auto found = tree.files.find(key);
  if (found == tree.files.end()) {
    return std::nullopt;
  }
  return found->second;
}

// A leftover temporary file: where it is and what it is.
struct leftover {
  std::string directory;  // relative to the tree
  std::string name;
  bool second_link = false;  // the create's new file under its temporary name too
};

struct check_result {
  tree_model found;
  std::vector<leftover> leftovers;
  std::size_t files = 0;
};

std::string temporary_name(long broker, unsigned sequence) {
  return ".tavrin-write-" + std::to_string(broker) + "-" + std::to_string(sequence);
}

bool is_temporary_name(const std::string& name) {
  return name.rfind(".tavrin-write-", 0) == 0;
}

// Compares the tree on disk with what the journal allows, entry by entry.
check_result check_tree(const std::string& tree_root, const journal& j) {
  tree_model before = j.base;
  // The acknowledged request that last changed each name, to tell in a
  // failure which kind of write did not last.
  std::map<file_key, std::string> last_change;
  // The temporary names of acknowledged creates and replaces, each gone
  // from its directory, and that directory synced, before the reply.
  std::map<std::string, std::string> by_temporary;
  for (const request& r : j.acknowledged) {
    apply(before, r);
    std::string told = " (acknowledged " + r.kind + " " + std::to_string(r.seq) + ")";
    if (r.kind != "move") {
      last_change[r.key] = told;
    }
    if (r.temporary != 0) {
      by_temporary[temporary_name(r.broker, r.temporary)] = told;
    }
  }
  // Such names found again: the file system's fault where every
  // acknowledged request is in place (see the end).
  std::vector<std::string> came_back;
  tree_model after = before;
  if (j.pending) {
    apply(after, *j.pending);
  }
  check_result result;
  // Which name each slot has now: the pending move done or not.
  result.found = before;
  for (int slot = 0; slot < slot_count; ++slot) {
    if (before.slot_name[slot] == after.slot_name[slot]) {
      continue;
    }
    struct stat st {};
    std::string old_path = tree_root + "/" + before.directory(slot);
    std::string new_path = tree_root + "/" + after.directory(slot);
    bool old_there = lstat(old_path.c_str(), &st) == 0;
    bool new_there = lstat(new_path.c_str(), &st) == 0;
    if (old_there == new_there) {
      fail("directory slot " + std::to_string(slot) + ": " +
           (old_there ? "both " + before.slot_name[slot] + " and "
                      : "neither " + before.slot_name[slot] + " nor ") +
           after.slot_name[slot]);
    }
    if (new_there) {
      result.found.slot_name[slot] = after.slot_name[slot];
    }
  }
  // Every directory: its entries must be exactly the expected ones, with
  // files in the old or the new state, and at most the pending request's
  // temporary file besides.
  std::set<file_key> keys;
  for (const auto& [key, state] : before.files) {
    keys.insert(key);
  }
  for (const auto& [key, state] : after.files) {
    keys.insert(key);
  }
  for (int slot = -1; slot < slot_count; ++slot) {
    std::string dir = result.found.directory(slot);
    std::string dir_path = dir.empty() ? tree_root : tree_root + "/" + dir;
    std::set<std::string> expected_dirs;
    for (int child = 0; child < slot_count; ++child) {
      if (slot_parent[child] == slot) {
        expected_dirs.insert(result.found.slot_name[child]);
      }
    }
    DIR* stream = opendir(dir_path.c_str());
    if (stream == nullptr) {
      fail("cannot open the directory " + dir_path + ": " + std::strerror(errno));
    }
    std::set<std::string> seen;
    std::vector<std::string> names;
    while (dirent* entry = readdir(stream)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(stream);
    for (const std::string& name : names) {
      std::string path = dir_path + "/" + name;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) {
        fail("cannot stat " + path);
      }
      seen.insert(name);
      if (expected_dirs.count(name) != 0) {
        if (!S_ISDIR(st.st_mode)) {
          fail(path + " is not a directory");
        }
        continue;
      }
      if (is_temporary_name(name)) {
        const request* p = j.pending ? &*j.pending : nullptr;
        bool allowed = false;
        if (p != nullptr && (p->kind == "create" || p->kind == "replace") && p->key.first == slot &&
            !j.brokers.empty()) {
          allowed = name == temporary_name(j.brokers.back(), p->temporary);
        }
        if (!allowed) {
          std::string in_flight =
              p != nullptr ? ", in flight: " + p->kind + " " + std::to_string(p->seq) : "";
          auto acknowledged = by_temporary.find(name);
          if (acknowledged != by_temporary.end()) {
            came_back.push_back(path + acknowledged->second + in_flight);
          } else {
            fault("a temporary file that no request in flight made: " + path + in_flight);
          }
          continue;
        }
        if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
          char mode[16];
          std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
          fault("the temporary file " + path + " has mode " + mode);
          continue;
        }
        leftover left{dir, name, false};
        if (st.st_nlink != 1) {
          // Only a create, cut between its link and the removal of the
          // temporary name, leaves the new file under both names.
          struct stat target {};
          std::string target_path = dir_path + "/" + p->key.second;
          if (p->kind != "create" || st.st_nlink != 2 || lstat(target_path.c_str(), &target) != 0 ||
              target.st_ino != st.st_ino) {
            fault("a temporary file with " + std::to_string(st.st_nlink) + " links: " + path);
            continue;
          }
          left.second_link = true;
        }
        result.leftovers.push_back(left);
        continue;
      }
      file_key key{slot, name};
      if (keys.count(key) == 0) {
        fault("a name that should not be there: " + path + last_change[key]);
        continue;
      }
      choices c{lookup(before, key), lookup(after, key)};
      if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) {
        fault(path + " is not a regular file of mode 0600");
        continue;
      }
      std::string bytes = read_file(path);
      std::optional<file_state> matched;
      for (const std::optional<file_state>& option : {c.before, c.after}) {
        if (option && bytes == content(option->tag, option->size)) {
          matched = option;
        }
      }
      if (!matched) {
        std::string wanted = c.before == c.after
                                 ? describe(c.before)
                                 : "neither " + describe(c.before) + " nor " + describe(c.after);
        fault(path + ": " + std::to_string(bytes.size()) + " bytes, not " + wanted +
              last_change[key]);
        continue;
      }
      result.found.files[key] = *matched;
      ++result.files;
    }
    for (const std::string& name : expected_dirs) {
      if (seen.count(name) == 0) {
        fail("directory " + dir_path + "/" + name + " is missing");
      }
    }
    for (const file_key& key : keys) {
      if (key.first != slot || seen.count(key.second) != 0) {
        continue;
      }
      std::optional<file_state> old_state = lookup(before, key);
      std::optional<file_state> new_state = lookup(after, key);
      if (old_state && new_state) {
        fault(dir_path + "/" + key.second + " is missing: it held " + describe(old_state) +
              last_change[key]);
        continue;
      }
      result.found.files.erase(key);
    }
  }
  // The broker removes a temporary name (by the rename or the unlink) and
  // syncs the directory before it replies. One that is back beside an
  // otherwise whole tree means the file system undid that removal after
  // fsync had made it durable; beside other faults it is one of them.
  for (const std::string& told : came_back) {
    if (faults_found > 0) {
      fault("a temporary file that no request in flight made: " + told);
    } else {
      report("FAIL the file system brought back the temporary name " + told +
             ": every acknowledged request is in place, but the name that its rename or unlink "
             "removed before its directory was synced is there again");
      ++faults_found;
    }
  }
  if (faults_found > 0) {
    std::exit(1);
  }
  return result;
}

// Lists a directory through the broker: names of its records.
std::set<std::string> broker_list(broker_process& broker, const std::string& dir) {
  std::optional<std::string> records = ask(broker, "L\t" + dir);
  if (!records) {
    fail("the broker refused to list \"" + dir + "\"");
  }
  std::set<std::string> names;
  std::size_t at = 0;
  while (at < records->size()) {
    std::size_t nul = records->find('\0', at);
    if (nul == std::string::npos || nul == at) {
      fail("a listing record without its end");
    }
    names.insert(records->substr(at + 1, nul - at - 1));
    at = nul + 1;
  }
  return names;
}

// The tree as the broker serves it: every listing and every file. A create
// cut after its link leaves the file with two names, which the broker
// refuses to read until the second one is gone.
void check_through_broker(broker_process& broker, const check_result& found,
                          const std::set<std::string>& refused) {
  for (int slot = -1; slot < slot_count; ++slot) {
    std::string dir = found.found.directory(slot);
    std::set<std::string> expected;
    for (int child = 0; child < slot_count; ++child) {
      if (slot_parent[child] == slot) {
        expected.insert(found.found.slot_name[child]);
      }
    }
    for (const auto& [key, state] : found.found.files) {
      if (key.first == slot && refused.count(found.found.path(key)) == 0) {
        expected.insert(key.second);
      }
    }
    for (const leftover& left : found.leftovers) {
      if (left.directory == dir && !left.second_link) {
        expected.insert(left.name);
      }
    }
    if (broker_list(broker, dir) != expected) {
      fail("the broker's listing of \"" + dir + "\" differs from the tree");
    }
  }
  for (const auto& [key, state] : found.found.files) {
    std::string path = found.found.path(key);
    std::optional<std::string> bytes = ask(broker, "R\t" + path);
    if (refused.count(path) != 0) {
      if (bytes) {
        fail("the broker read " + path + " while it had a second link");
      }
    } else if (!bytes || *bytes != content(state.tag, state.size)) {
      fail("the broker does not serve " + path + " as it is on disk");
    }
  }
}

void sync_directory(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1 || fsync(fd) != 0) {
    fail("cannot sync the directory " + path);
  }
  close(fd);
}

// The whole check: the tree on disk, the tree through the broker, a write
// beside every leftover, then the leftovers cleared as a client would.
tree_model check(const std::string& program, const std::string& tree_root, const journal& j) {
  if (j.failed) {
    fail("the boot before reported a failure");
  }
  check_result found = check_tree(tree_root, j);
  std::set<std::string> refused;
  for (const leftover& left : found.leftovers) {
    if (left.second_link) {
      const request& p = *j.pending;
      refused.insert(found.found.path(p.key));
    }
  }
  broker_process broker = start_broker(program, tree_root);
  check_through_broker(broker, found, refused);
  for (const leftover& left : found.leftovers) {
    std::string probe = left.directory.empty() ? "probe" : left.directory + "/probe";
    std::string bytes = content(7, 4096);
    if (!broker_write(broker, probe, std::nullopt, bytes) || ask(broker, "R\t" + probe) != bytes ||
        !broker_write(broker, probe, bytes, std::nullopt)) {
      fail("a write beside the leftover " + left.name + " failed");
    }
    std::string dir_path = left.directory.empty() ? tree_root : tree_root + "/" + left.directory;
    if (unlink((dir_path + "/" + left.name).c_str()) != 0) {
      fail("cannot remove the leftover " + left.name);
    }
    sync_directory(dir_path);
  }
  std::size_t leftovers = found.leftovers.size();
  if (leftovers > 0) {
    // The clearing is the driver's own and not under test: once in a few
    // dozen cuts btrfs brought back a leftover that was removed and its
    // directory synced, so the whole file system is synced as well.
    int tree_fd = open(tree_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tree_fd == -1 || syncfs(tree_fd) != 0) {
      fail("cannot sync the file system after clearing the leftovers");
    }
    close(tree_fd);
    found.leftovers.clear();
    check_through_broker(broker, found, {});
  }
  stop_broker(broker);
  report("CHECK ok files=" + std::to_string(found.files) +
         " acked=" + std::to_string(j.acknowledged.size()) +
         " pending=" + (j.pending ? j.pending->kind : std::string("none")) +
         " leftovers=" + std::to_string(leftovers));
  return found.found;
}

}  // namespace power
