// Every crash state of a recorded workload, checked: run in the guest on
// the log that the kernel's log-writes target made of the workload's block
// writes, and a copy of the disk as it was before them.
//
//   tavrin-power-states BROKER LOG BASE COW JOURNAL REPORT FSTYPE OPTIONS SEED [FROM]
//
// The log holds the writes in the order they reached the disk: a write is
// logged at the first flush after it completed, then the flush; a FUA write
// and a mark (the driver's, one after each RUN, REQ and ACK it reported, "j"
// and the count of report lines) where they happen. The program applies the
// log to BASE entry by entry. At every flush, FUA write and mark after the
// workload's RUN it checks the disk as it stands; before each flush also a
// few states in which some of the writes logged since the last flush are
// dropped, as a power cut before that flush completes may leave them. Each
// state is a snapshot of BASE (its changes kept on COW and thrown away),
// mounted and checked against the lines of JOURNAL that stood at that
// point: every acknowledged request there, the one in flight done or not,
// nothing else.
//
// The states are numbered from 0 in the order they are enumerated, and the
// numbering depends only on the log and SEED, never on a check's result: a
// boot given FROM replays the log from the start as every boot does, but
// checks only the states numbered FROM and on. That is how the host goes
// on past a state on which the guest's kernel hung.
//
// Reports to REPORT, for each state checked, a line "STATE <n> <where>"
// before its first step and "CHECKED <n> prefix|dropped passed|faulty"
// after its last, with the check's lines between them and, for a faulty
// one, a line "FAULT state <where>"; at the end a line "STATES ..." with
// the counts of this boot. Stops checking after a few faulty states. Exit
// status 0 when every state checked passed.

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "power_check.hpp"

extern char** environ;

namespace {

using namespace power;

// The log's layout, as the target's documentation gives it: a super block
// in the first sector, then for each entry a sector that starts with the
// entry (a mark's text right after it) and the entry's data sectors.
constexpr std::uint64_t log_magic = 0x6a736677736872ULL;
constexpr std::uint64_t log_version = 1;
constexpr std::uint64_t flag_flush = 1;
constexpr std::uint64_t flag_fua = 2;
constexpr std::uint64_t flag_discard = 4;
constexpr std::uint64_t flag_mark = 8;
constexpr std::uint64_t flag_metadata = 16;
constexpr std::uint32_t sector_size = 512;
// Bounds on what the log may claim: a write of at most 16 MiB, a mark of a
// few dozen bytes, at most a million entries.
constexpr std::uint64_t largest_write_sectors = 32768;
constexpr std::uint64_t largest_mark = 64;
constexpr std::uint64_t most_entries = 1000000;
// States with writes dropped, at most, before each flush; and faulty states
// reported before the program stops.
constexpr int dropped_states_per_flush = 3;
constexpr int faulty_states_reported = 3;

struct log_entry {
  std::uint64_t index = 0;
  std::uint64_t sector = 0;
  std::uint64_t sectors = 0;
  std::uint64_t flags = 0;
  std::uint64_t data_at = 0;  // byte offset of the data in the log
  std::string mark;
};

std::uint64_t le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

void read_at(int fd, void* buffer, std::size_t length, std::uint64_t offset, const char* what) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = pread(fd, at, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      fail(std::string("cannot read ") + what + ": " + (got < 0 ? std::strerror(errno) : "end"));
    }
    at += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
}

void write_at(int fd, const void* buffer, std::size_t length, std::uint64_t offset,
              const char* what) {
  const auto* at = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    ssize_t put = pwrite(fd, at, length, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      fail(std::string("cannot write ") + what + ": " + std::strerror(errno));
    }
    at += put;
    offset += static_cast<std::uint64_t>(put);
    length -= static_cast<std::size_t>(put);
  }
}

std::vector<log_entry> read_log(int fd, std::uint64_t device_sectors) {
  unsigned char sector[sector_size];
  read_at(fd, sector, sizeof sector, 0, "the log's super block");
  std::uint64_t count = le64(sector + 16);
  std::uint32_t size = static_cast<std::uint32_t>(le64(sector + 24) & 0xffffffffu);
  if (le64(sector) != log_magic || le64(sector + 8) != log_version) {
    fail("the log has no log-writes super block");
  }
  if (size != sector_size || count > most_entries) {
    fail("the log's sector size " + std::to_string(size) + " or its " + std::to_string(count) +
         " entries are beyond what this program reads");
  }
  std::vector<log_entry> entries;
  std::uint64_t at = sector_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    read_at(fd, sector, sizeof sector, at, "a log entry");
    log_entry e;
    e.index = i;
    e.sector = le64(sector);
    e.sectors = le64(sector + 8);
    e.flags = le64(sector + 16);
    std::uint64_t data_length = le64(sector + 24);
    if ((e.flags & ~(flag_flush | flag_fua | flag_discard | flag_mark | flag_metadata)) != 0 ||
        e.sectors > largest_write_sectors || e.sector > device_sectors ||
        e.sectors > device_sectors - e.sector) {
      fail("log entry " + std::to_string(i) + " is not one this program knows");
    }
    if ((e.flags & flag_mark) != 0) {
      if (data_length > largest_mark) {
        fail("log entry " + std::to_string(i) + " has a mark too long");
      }
      e.mark.assign(reinterpret_cast<const char*>(sector + 32), data_length);
      e.mark.resize(strnlen(e.mark.c_str(), e.mark.size()));
    }
    e.data_at = at + sector_size;
    // A discard has no data in the log.
    at += sector_size + ((e.flags & flag_discard) != 0 ? 0 : e.sectors * sector_size);
    entries.push_back(e);
  }
  return entries;
}

bool has_data(const log_entry& e) {
  return e.sectors > 0 && (e.flags & flag_discard) == 0;
}

// Copies an entry's data from the log to its place on a device.
void apply_entry(int log_fd, int device_fd, const log_entry& e) {
  if (!has_data(e)) {
    return;
  }
  std::vector<unsigned char> data(e.sectors * sector_size);
  read_at(log_fd, data.data(), data.size(), e.data_at, "a logged write");
  write_at(device_fd, data.data(), data.size(), e.sector * sector_size, "a replayed write");
}

void run_program(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  int status = 0;
  if (error != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fail("\"" + words[0] + " " + words[1] + "\" failed");
  }
}

struct setting {
  std::string broker;
  std::string base;
  std::string cow;
  std::string fstype;
  std::string options;
  std::uint64_t sectors = 0;
  std::vector<std::string> journal_lines;
};

std::string journal_text(const setting& s, std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines && i < s.journal_lines.size(); ++i) {
    text += s.journal_lines[i] + "\n";
  }
  return text;
}

// Checks one state: BASE as it stands with the given entries written over
// it in a snapshot. True when it passed.
bool check_state(const setting& s, int log_fd, const std::vector<const log_entry*>& extra,
                 std::size_t journal_lines, const std::string& description) {
  const std::string device = "/dev/mapper/state";
  // The snapshot's changes stay in memory: "N", not persistent.
  run_program({"/bin/dmsetup", "create", "state", "--table",
               "0 " + std::to_string(s.sectors) + " snapshot " + s.base + " " + s.cow + " N 8"});
  if (!extra.empty()) {
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd == -1) {
      fail("cannot open " + device);
    }
    for (const log_entry* e : extra) {
      apply_entry(log_fd, fd, *e);
    }
    if (fsync(fd) != 0) {
      fail("cannot sync " + device);
    }
    close(fd);
  }
  bool passed = false;
  if (mount(device.c_str(), "/mnt", s.fstype.c_str(), 0, s.options.c_str()) != 0) {
    report("FAIL the file system does not mount: " + std::string(std::strerror(errno)));
  } else {
    pid_t pid = fork();
    if (pid == 0) {
      check(s.broker, "/mnt/tree", parse_journal(journal_text(s, journal_lines)));
      _exit(0);
    }
    int status = 0;
    passed =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (umount2("/mnt", 0) != 0) {
      fail("cannot unmount the state " + description + ": " + std::strerror(errno));
    }
  }
  run_program({"/bin/dmsetup", "remove", "state"});
  if (!passed) {
    report("FAULT state " + description);
  }
  return passed;
}

// The numbering of the states and which of them this boot checks.
struct state_counter {
  std::uint64_t next = 0;  // the number of the next state enumerated
  std::uint64_t from = 0;  // the first one checked
  int prefixes = 0;
  int dropped = 0;
  int faulty = 0;
  int base_fd = -1;
  // Whether the base has writes that a snapshot, which reads the device
  // below its page cache, would not see yet.
  bool base_unsynced = false;

  // Numbers a state; true when this boot checks it.
  bool take(std::uint64_t& number) {
    number = next++;
    return number >= from && faulty < faulty_states_reported;
  }
  // Checks the state numbered `number`, with its lines around the check's.
  bool check(const setting& s, int log_fd, const std::vector<const log_entry*>& extra,
             bool with_dropped, std::size_t journal_lines, const std::string& description,
             std::uint64_t number) {
    report("STATE " + std::to_string(number) + " " + description);
    if (base_unsynced) {
      if (fsync(base_fd) != 0) {
        fail("cannot sync the base device");
      }
      base_unsynced = false;
    }
    bool passed = check_state(s, log_fd, extra, journal_lines, description);
    ++(with_dropped ? dropped : prefixes);
    faulty += passed ? 0 : 1;
    report("CHECKED " + std::to_string(number) + (with_dropped ? " dropped " : " prefix ") +
           (passed ? "passed" : "faulty"));
    return passed;
  }
};

struct random_source {
  std::uint64_t state;
  std::uint64_t below(std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  }
};

// Which writes of one epoch (those logged since the last flush) a cut
// before its flush keeps: all but the last, all but one chosen at random,
// and a random half, each only once.
std::vector<std::vector<const log_entry*>> dropped_subsets(
    const std::vector<const log_entry*>& writes, random_source& random) {
  std::vector<std::vector<const log_entry*>> subsets;
  std::set<std::vector<std::uint64_t>> seen;
  if (writes.size() < 2) {
    return subsets;
  }
  auto add = [&](const std::vector<bool>& keep) {
    std::vector<const log_entry*> subset;
    std::vector<std::uint64_t> key;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (keep[i]) {
        subset.push_back(writes[i]);
        key.push_back(writes[i]->index);
      }
    }
    if (subset.size() < writes.size() && seen.insert(key).second &&
        subsets.size() < static_cast<std::size_t>(dropped_states_per_flush)) {
      subsets.push_back(subset);
    }
  };
  std::vector<bool> keep(writes.size(), true);
  keep.back() = false;
  add(keep);
  keep.assign(writes.size(), true);
  keep[random.below(writes.size())] = false;
  add(keep);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    keep[i] = random.below(2) == 0;
  }
  add(keep);
  return subsets;
}

std::string entry_kind(const log_entry& e) {
  if ((e.flags & flag_mark) != 0) {
    return "mark " + e.mark;
  }
  std::string kind = (e.flags & flag_flush) != 0 ? "flush" : "";
  if ((e.flags & flag_fua) != 0) {
    kind += kind.empty() ? "fua" : "+fua";
  }
  return kind;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10 && argc != 11) {
    std::fprintf(stderr,
                 "usage: %s BROKER LOG BASE COW JOURNAL REPORT FSTYPE OPTIONS SEED [FROM]\n",
                 argv[0]);
    return 2;
  }
  open_report(argv[6]);
  state_counter states;
  if (argc == 11) {
    const std::string from = argv[10];
    if (from.empty() || from.size() > 9 ||
        from.find_first_not_of("0123456789") != std::string::npos) {
      fail("FROM is the number of a state, not " + from);
    }
    states.from = std::strtoull(from.c_str(), nullptr, 10);
  }
  setting s;
  s.broker = argv[1];
  s.base = argv[3];
  s.cow = argv[4];
  s.fstype = argv[7];
  // "defaults" is mount(8)'s word for no options; the kernel knows none such.
  s.options = std::strcmp(argv[8], "defaults") == 0 ? "" : argv[8];
  random_source random{std::strtoull(argv[9], nullptr, 10) * 0x2545f4914f6cdd1dULL + 1};
  int log_fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  int base_fd = open(s.base.c_str(), O_RDWR | O_CLOEXEC);
  std::uint64_t base_bytes = 0;
  if (log_fd == -1 || base_fd == -1 || ioctl(base_fd, BLKGETSIZE64, &base_bytes) != 0) {
    fail("cannot open the log or the base device");
  }
  s.sectors = base_bytes / sector_size;
  states.base_fd = base_fd;
  {
    // The journal: the record boot's report, up to its first NUL.
    std::string text;
    int fd = open(argv[5], O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
      fail("cannot open the journal");
    }
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    text.resize(strnlen(text.c_str(), text.size()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      s.journal_lines.push_back(line);
    }
  }
  std::vector<log_entry> entries = read_log(log_fd, s.sectors);

  std::size_t journal_lines = 0;
  bool running = false;  // past the mark after RUN
  std::vector<const log_entry*> epoch;
  int marks = 0;
  std::uint64_t number = 0;
  for (const log_entry& e : entries) {
    bool crash_point = (e.flags & (flag_flush | flag_fua | flag_mark)) != 0;
    if (!crash_point) {
      epoch.push_back(&e);
      continue;
    }
    std::string where = "after entry " + std::to_string(e.index) + " (" + entry_kind(e) +
                        "), journal of " + std::to_string(journal_lines) + " lines";
    // Before the flush: states that keep only some of the writes since the
    // last one.
    // After one of them fails, the others of the same flush are still
    // numbered but not checked: they would only repeat its lines.
    if (running && (e.flags & flag_flush) != 0) {
      bool epoch_faulty = false;
      for (const std::vector<const log_entry*>& kept : dropped_subsets(epoch, random)) {
        std::string which = " with " + std::to_string(kept.size()) + " of the " +
                            std::to_string(epoch.size()) + " writes before it";
        if (states.take(number) && !epoch_faulty &&
            !states.check(s, log_fd, kept, true, journal_lines,
                          "before entry " + std::to_string(e.index) + which + ", journal of " +
                              std::to_string(journal_lines) + " lines",
                          number)) {
          epoch_faulty = true;
        }
      }
    }
    for (const log_entry* w : epoch) {
      apply_entry(log_fd, base_fd, *w);
    }
    epoch.clear();
    apply_entry(log_fd, base_fd, e);
    states.base_unsynced = true;
    if ((e.flags & flag_mark) != 0) {
      ++marks;
      // The target marks the end of its log itself.
      if (e.mark != "dm-log-writes-end") {
        if (e.mark.size() < 2 || e.mark[0] != 'j' ||
            e.mark.find_first_not_of("0123456789", 1) != std::string::npos) {
          fail("a mark that the driver did not make: " + e.mark);
        }
        journal_lines = std::strtoull(e.mark.c_str() + 1, nullptr, 10);
      }
      where = "after entry " + std::to_string(e.index) + " (" + entry_kind(e) + ")";
      running = true;
    }
    // The base is synced only before a state that is checked: a boot that
    // starts further on replays up to there at the speed of the page cache.
    if (!running || !states.take(number)) {
      continue;
    }
    states.check(s, log_fd, {}, false, journal_lines, where, number);
  }
  report("STATES entries=" + std::to_string(entries.size()) + " marks=" + std::to_string(marks) +
         " states=" + std::to_string(states.next) + " from=" + std::to_string(states.from) +
         " prefixes=" + std::to_string(states.prefixes) +
         " dropped=" + std::to_string(states.dropped) + " faulty=" + std::to_string(states.faulty));
  return states.faulty == 0 ? 0 : 1;
}
