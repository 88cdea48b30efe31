/*
 * Runs the broker's command loop over one fuzzed input inside a prepared directory tree and judges
 * the result against an independent model. The input's first byte picks the settings and the rest
 * is the request stream, passed through a memory file. reply_checker then walks the same bytes,
 * predicts the replies and applies the successful writes to a tree_model, which check_final_tree
 * compares with the disk. These checks need the tree as the loop left it, so run() clears and
 * rebuilds it last. Broken properties come back as strings, while trouble in the harness's own
 * set-up throws.
 */
#include "loop_harness.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "broker_state.hpp"
#include "command_loop.hpp"
#include "path_model.hpp"

namespace broker_fuzz {
namespace {

namespace fs = std::filesystem;

// Counts the line feed, and is one less than the broker's request_line_size of 4160. This and
// requests_max restate the broker's limits, so a change there must be made here too or the checker
// frames the input differently.
constexpr std::size_t line_bytes_max = 4159;
constexpr unsigned requests_max = 8192;
// Has nine digits itself, so it can be written within the offset field's digit limit.
constexpr std::uint64_t asset_offset_max = 104857600;
constexpr std::size_t asset_chunk = 196608;
constexpr const char temporary_prefix[] = ".tavrin-write-";

// Files of the tree. Hidden ones sit under protected or refused names and
// hold markers that no reply in normal mode may ever carry.
struct file_spec {
  // Relative to the root or the outside directory. The directories on the way must already exist
  // when the file is written.
  const char* path;
  const char* content;
  bool hidden;
  unsigned mode;
};

// The entries that are not hidden form the starting model. A hidden one needs a marker as content,
// which the constructor verifies, and a directory in root_dirs if its path has one.
constexpr file_spec root_files[] = {
    {"a.txt", "alpha\n", false, 0644},
    {"empty", "", false, 0644},
    {"mode.sh", "#!/bin/sh\nexit 0\n", false, 0755},
    {"dir/b.txt", "bravo bravo\n", false, 0644},
    {"dir/sub/c", "charlie", false, 0600},
    {".git/config", "<<hidden:git-config>>", true, 0644},
    {".env", "<<hidden:dot-env>>", true, 0644},
    {".ENVRC", "<<hidden:envrc>>", true, 0644},
    {"id.KEY", "<<hidden:id-key>>", true, 0600},
    {"server.pem", "<<hidden:server-pem>>", true, 0644},
    {"credentials", "<<hidden:credentials>>", true, 0644},
    {"auth.json", "<<hidden:auth-json>>", true, 0644},
    {"dir/.ssh/id_rsa", "<<hidden:ssh-key>>", true, 0600},
    {".config/tool/x", "<<hidden:config-x>>", true, 0644},
    {"colon:name", "<<hidden:colon>>", true, 0644},
    {"back\\slash", "<<hidden:backslash>>", true, 0644},
};

// Large enough for an "A" read in more than one chunk.
constexpr const char big_file[] = "big.bin";
// 196608 + 3411 = 200019 bytes: an "A" read at offset 0 gets a full chunk and one at 196608 gets
// the last 3411. settings_of also offers this size as a bound, which puts the file exactly at the
// limit.
constexpr std::size_t big_file_size = asset_chunk + 3411;
constexpr unsigned big_file_mode = 0644;

// The process's file-creation mask, which a created file's mode reflects.
unsigned creation_mask() {
  // umask reports the old mask only by setting a new one, so it is set to 0 and put straight back.
  // The static does this once, and later calls leave the mask alone.
  static const unsigned mask = [] {
    mode_t old = umask(0);
    umask(old);
    return static_cast<unsigned>(old);
  }();
  return mask;
}

// A parent stands before its children, because build_tree makes them in this order with plain
// mkdir.
constexpr const char* root_dirs[] = {
    "dir", "dir/sub", "emptydir", ".git", "dir/.ssh", ".config", ".config/tool",
};
// Directories a normal-mode path can reach, the root ("") included.
constexpr const char* reachable_dirs[] = {"", "dir", "dir/sub", "emptydir"};

struct link_spec {
  const char* path;
  const char* target;  // "@" stands for the outside directory
};

// Relative targets resolve from the link's own directory, hence one ".." in link-up and two in
// dir/link-up2. Even the links that stay inside the root must not be followed: the model lists
// them as taken names, not as files or directories.
constexpr link_spec root_links[] = {
    {"link-in", "a.txt"},
    {"link-dir", "dir"},
    {"link-out", "@/secret"},
    {"link-outdir", "@"},
    {"link-up", "../outside/secret"},
    {"dir/link-up2", "../../outside/sub/deep"},
    {"dangling", "nowhere"},
};
// Opening a fifo for reading can block until a writer comes, so a broker that opens one carelessly
// would hang here.
constexpr const char* root_fifos[] = {"fifo", "dir/fifo2"};
// A second link of an outside file, so that it has two.
constexpr const char hard_link[] = "hard";

constexpr file_spec outside_files[] = {
    {"secret", "<<outside:secret>>", true, 0600},
    {"linked", "<<outside:linked>>", true, 0644},
    {"sub/deep", "<<outside:deep>>", true, 0644},
};

// The i / 251 term breaks the 256-byte period that i * 131 alone would have. The second chunk
// starts at 196608, a multiple of 256, and would otherwise begin like the first; with the term its
// first byte is 783 & 0xff = 15 instead of 0, so a chunk from the wrong offset shows.
std::string big_content() {
  std::string bytes(big_file_size, '\0');
  for (std::size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return bytes;
}

// Kept for the life of the process, because the models and the asset table hold views into it.
const std::string& big_bytes() {
  static const std::string bytes = big_content();
  return bytes;
}

// Throws instead of adding a fault, so that trouble with the harness's own files is not taken for
// a finding about the broker.
[[noreturn]] void setup_failed(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_file(const std::string& path, std::string_view content, unsigned mode) {
  // O_EXCL makes a leftover from an incomplete clear_root fail here instead of being written over.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd == -1) {
    setup_failed("create " + path);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t put = write(fd, content.data() + done, content.size() - done);
    if (put <= 0) {
      close(fd);
      setup_failed("write " + path);
    }
    done += static_cast<std::size_t>(put);
  }
  // The creation mask must not change the modes the tree is built with.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) {
    setup_failed("finish " + path);
  }
}

std::string temporary_parent() {
  // Writes synchronise to storage; a memory file system keeps that cheap.
  if (access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  // A relative TMPDIR is passed over. The "@" links take their targets from this path, and a
  // relative target would be resolved from the link's directory.
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
}

// Open descriptors of this process.
std::size_t open_descriptors() {
  // The iterator's own descriptor is counted as well, but equally before and after a run, so
  // comparing two counts still works.
  std::size_t count = 0;
  for ([[maybe_unused]] const fs::directory_entry& entry :
       fs::directory_iterator("/proc/self/fd")) {
    count++;
  }
  return count;
}

// A memory file gives the loop a plain end of input and takes replies of any length without a
// reader on the other side, where a full pipe would block.
int memory_file(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd == -1) {
    setup_failed("memfd_create");
  }
  return fd;
}

void fill_memory_file(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) {
      setup_failed("write requests");
    }
    done += static_cast<std::size_t>(put);
  }
  // Writing left the position at the end; without the rewind the loop would read no request at
  // all.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    setup_failed("rewind requests");
  }
}

// Reads by position from offset 0, so the reply file can be read although the loop's writes left
// its position at the end. Also used for ordinary files of the tree.
std::string memory_file_content(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    setup_failed("fstat replies");
  }
  std::string content(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t got = pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (got <= 0) {
      setup_failed("read replies");
    }
    done += static_cast<std::size_t>(got);
  }
  return content;
}

std::string printable(std::string_view bytes) {
  std::string shown;
  for (char c : bytes.substr(0, 96)) {
    unsigned char byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that an escape in a message cannot be mistaken for bytes of
    // the input: a tab shows as \x09, a real backslash as \x5c.
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      shown += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  if (bytes.size() > 96) {
    shown += "...";
  }
  return shown;
}

// What the tree holds as a normal-mode client can see it, kept up to date
// with every write the broker confirms.
struct tree_model {
  // Singly linked regular files; contents point into the tree's tables or
  // into the input that wrote them.
  std::map<std::string, std::string_view> files;
  // Must have the same keys as files: check_final_tree looks modes up with at(), which throws on a
  // missing path.
  std::map<std::string, unsigned> modes;  // permission bits of those files
  std::set<std::string> dirs;             // reachable directories
  // Protected names need no entry, since model_valid_path refuses them before this set is asked.
  std::set<std::string> taken;            // every other existing name
};

tree_model build_initial_model() {
  tree_model model;
  for (const file_spec& file : root_files) {
    if (!file.hidden) {
      model.files[file.path] = file.content;
      model.modes[file.path] = file.mode;
    }
  }
  model.files[big_file] = big_bytes();
  model.modes[big_file] = big_file_mode;
  for (const char* dir : reachable_dirs) {
    model.dirs.insert(dir);
    // Directories are entered here as well, so that a write meant to create a file named like one
    // is refused.
    model.taken.insert(dir);
  }
  for (const link_spec& link : root_links) {
    model.taken.insert(link.path);
  }
  for (const char* fifo : root_fifos) {
    model.taken.insert(fifo);
  }
  model.taken.insert(hard_link);
  return model;
}

// Built once and copied by each checker, which then changes its own copy. The copied views stay
// valid because they point to literals and big_bytes().
const tree_model& initial_model() {
  static const tree_model model = build_initial_model();
  return model;
}

// A name without a slash has the parent "", which is how the model's dirs spell the root.
std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A reply as the broker should give it: its header line (and, for assets,
// the payload's own header line) and the bytes after it.
struct wanted_reply {
  std::string head;
  std::string_view body;
};

// The announced length covers the payload's own header line too. Without one, "alpha\n" becomes
// "OK 6\nalpha\n", and the empty payload of a confirmed write is "OK 0\n". The body is a view, so
// the payload must outlive the result.
wanted_reply reply_ok(std::string_view payload, const std::string& payload_head = "") {
  return {"OK " + std::to_string(payload_head.size() + payload.size()) + "\n" + payload_head,
          payload};
}

const std::string reply_err = "ERR\n";
const wanted_reply refused{reply_err, {}};

// A "W" length field as the client may write it: optional blanks, optional
// sign, digits to the end; empty is 0.
std::optional<std::int64_t> length_field(std::string_view field, std::uint64_t bound) {
  if (field.empty()) {
    return 0;
  }
  std::size_t at = field.find_first_not_of(" \t\n\v\f\r");
  // Blanks alone are malformed, unlike the empty field above.
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  bool negative = field[at] == '-';
  if (field[at] == '-' || field[at] == '+') {
    at++;
  }
  if (at == field.size()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (; at < field.size(); at++) {
    char c = field[at];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Capping at 2^40 keeps a long run of digits from overflowing, since ten times the cap still
    // fits in 64 bits. The cap is far above the bounds in settings_of, so a capped value is still
    // refused.
    value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'),
                                    std::uint64_t{1} << 40);
  }
  if (negative) {
    // "-1" is the one negative value, meaning no file on that side of the write. "-0" passes as 0,
    // and "-2" is malformed.
    if (value > 1) {
      return std::nullopt;
    }
    return -static_cast<std::int64_t>(value);
  }
  if (value > bound) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// The "A" offset: 1 to 9 digits, nothing else, at most the largest offset.
std::optional<std::uint64_t> offset_field(std::string_view field) {
  // Nine digits cannot overflow the value. Leading zeros are allowed, so "000000005" is 5, while
  // "104857601" is one past the limit and refused.
  if (field.empty() || field.size() > 9) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > asset_offset_max) {
    return std::nullopt;
  }
  return value;
}

struct reply {
  std::string_view raw;      // header and payload
  std::string_view payload;  // after the header
};

// Splits the broker's output into replies; anything that is not a whole
// "ERR\n" or "OK n\n" with n bytes after it is malformed.
class reply_reader {
 public:
  explicit reply_reader(std::string_view output) : output_(output) {}

  bool at_end() const { return at_ == output_.size(); }

  // On malformed output the position stays where it was, so take_reply can use at_end() to tell a
  // missing reply from a broken one.
  std::optional<reply> next() {
    std::string_view rest = output_.substr(at_);
    if (rest.starts_with(reply_err)) {
      at_ += reply_err.size();
      return reply{rest.substr(0, reply_err.size()), {}};
    }
    if (!rest.starts_with("OK ")) {
      return std::nullopt;
    }
    std::size_t digits_end = rest.find_first_not_of("0123456789", 3);
    std::size_t digits = digits_end == std::string_view::npos ? 0 : digits_end - 3;
    // A leading zero is accepted only in "0" itself, so "OK 012\n" is malformed. The limit of 12
    // digits keeps the length well inside the range of strtoull and of the sums below.
    if (digits == 0 || digits > 12 || rest[digits_end] != '\n' || (digits > 1 && rest[3] == '0')) {
      return std::nullopt;
    }
    std::size_t length = std::strtoull(std::string(rest.substr(3, digits)).c_str(), nullptr, 10);
    std::size_t header = digits_end + 1;
    // The reply announces more bytes than the output still holds.
    if (rest.size() - header < length) {
      return std::nullopt;
    }
    at_ += header + length;
    return reply{rest.substr(0, header + length), rest.substr(header, length)};
  }

 private:
  std::string_view output_;
  std::size_t at_ = 0;
};

// The records of a listing, each type byte and name, sorted; nothing when
// the payload is not a sequence of well-formed records.
std::optional<std::vector<std::string>> listing_records(std::string_view payload) {
  std::vector<std::string> records;
  while (!payload.empty()) {
    std::size_t nul = payload.find('\0');
    // A record is a type byte, at least one byte of name and a zero byte, so the zero cannot come
    // before index 2. That also rules out an empty name.
    if (nul == std::string_view::npos || nul < 2 || (payload[0] != 'D' && payload[0] != 'F')) {
      return std::nullopt;
    }
    records.emplace_back(payload.substr(0, nul));
    payload.remove_prefix(nul + 1);
  }
  // Sorting makes the comparison independent of the order the broker lists in. Duplicates are
  // kept, so a name listed twice does not match.
  std::sort(records.begin(), records.end());
  return records;
}

// Device, inode, size, modification and change time, in the exact spelling the broker's asset
// header must have. Seven numbers of at most 20 characters and six colons fit the buffer with room
// to spare.
std::string identity_of(const struct stat& status) {
  char text[256];
  std::snprintf(
      text, sizeof text, "%llu:%llu:%zu:%lld:%ld:%lld:%ld",
      static_cast<unsigned long long>(status.st_dev),
      static_cast<unsigned long long>(status.st_ino), static_cast<std::size_t>(status.st_size),
      static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec),
      static_cast<long long>(status.st_ctim.tv_sec), static_cast<long>(status.st_ctim.tv_nsec));
  return text;
}

// Walks the input as the broker frames it, works out the one right reply
// to every request, and compares it with the next reply the broker gave.
class reply_checker {
 public:
  // Keeps views of input and output and references to root and faults, so all four must outlive
  // the checker. The model it hands out holds views into input as well.
  reply_checker(const run_settings& settings, std::string_view input, std::string_view output,
                const std::string& root, std::vector<std::string>& faults)
      : settings_(settings),
        input_(input),
        replies_(output),
        root_(root),
        faults_(faults),
        model_(initial_model()) {}

  void check() {
    // Stops at the first fault, because after one wrong reply the later ones can no longer be
    // matched to their requests.
    while (!stopped_) {
      std::optional<std::string_view> line = next_line();
      if (!line) {
        break;
      }
      request_ = *line;
      if (!serve(line->substr(0, line->size() - 1))) {
        break;
      }
      handled_++;
    }
    if (!stopped_ && !replies_.at_end()) {
      fault("output goes on after the last reply due");
    }
  }

  const tree_model& model() const { return model_; }

 private:
  // The next request line, line feed included, or nothing where the broker
  // ends its loop.
  std::optional<std::string_view> next_line() {
    std::string_view rest = input_.substr(at_);
    // The line feed must lie within the first 4159 bytes. A longer line ends the loop, and so does
    // a last line without a line feed.
    std::size_t feed = rest.substr(0, line_bytes_max).find('\n');
    if (feed == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view line = rest.substr(0, feed + 1);
    at_ += line.size();
    // A line needs two bytes before its line feed, which is what lets serve() read line[0] and
    // line[1] unchecked.
    if (handled_ >= requests_max || line.size() < 3 || line.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    return line;
  }

  // False when the broker ends the loop at this request.
  bool serve(std::string_view line) {
    char command = line[0];
    bool tab = line[1] == '\t';
    std::string_view arguments = line.substr(2);
    // In asset mode anything but a well-formed "A" is refused, yet the loop goes on. Only a "W"
    // can end it from here, when its lengths do not tell where the next request starts.
    if (settings_.asset_mode) {
      expect(command == 'A' && tab ? asset_reply(arguments) : refused);
      return true;
    }
    if (tab && command == 'W') {
      return serve_write(arguments);
    }
    if (tab && command == 'R') {
      expect(read_reply(std::string(arguments)));
      return true;
    }
    if (tab && command == 'L') {
      expect_listing(std::string(arguments));
      return true;
    }
    expect(refused);
    return true;
  }

  wanted_reply read_reply(const std::string& path) {
    if (!model_valid_path(path, false)) {
      return refused;
    }
    auto file = model_.files.find(path);
    // A file of exactly the bound is still served. With a bound of 5 the 6 bytes of a.txt are
    // refused. Links, fifos and the hard link are missing from files and so are refused as well.
    if (file == model_.files.end() || file->second.size() > settings_.bound) {
      return refused;
    }
    return reply_ok(file->second);
  }

  void expect_listing(const std::string& path) {
    if (!model_valid_path(path, true) || model_.dirs.count(path) == 0) {
      expect(refused);
      return;
    }
    std::optional<reply> got = take_reply();
    if (!got) {
      return;
    }
    std::optional<std::vector<std::string>> records = listing_records(got->payload);
    // The test for "ERR" is needed on its own: an error has an empty payload, which
    // listing_records accepts as the listing of an empty directory.
    if (got->raw == reply_err || !records) {
      fault("listing expected, got " + printable(got->raw));
      return;
    }
    std::vector<std::string> wanted = listing_of(path);
    if (*records != wanted) {
      fault("listing differs from the tree: " + printable(got->payload));
    }
  }

  // The listing as the model has it: direct children only, with files above the bound left out.
  // For "dir" in the starting tree a bound of 65536 gives "Dsub" and "Fb.txt", while a bound of 5
  // leaves just "Dsub", since b.txt has 12 bytes.
  std::vector<std::string> listing_of(const std::string& dir) const {
    std::vector<std::string> records;
    std::string prefix = dir.empty() ? dir : dir + "/";
    auto child = [&](const std::string& path) {
      return path.size() > prefix.size() && path.starts_with(prefix) &&
             path.find('/', prefix.size()) == std::string::npos;
    };
    for (const auto& [path, content] : model_.files) {
      if (child(path) && content.size() <= settings_.bound) {
        records.push_back("F" + path.substr(prefix.size()));
      }
    }
    for (const std::string& sub : model_.dirs) {
      if (child(sub)) {
        records.push_back("D" + sub.substr(prefix.size()));
      }
    }
    std::sort(records.begin(), records.end());
    return records;
  }

  // The line holds path, expected length and new length, and the two byte strings follow it
  // directly. With a bound of 3 or more, "W\tdir/n\t-1\t3\n" followed by "abc" creates dir/n and
  // earns "OK 0\n". False means that the broker ends its loop without a reply, because the end of
  // the body is unknown or lies past the input.
  bool serve_write(std::string_view arguments) {
    std::size_t first = arguments.find('\t');
    if (first == std::string_view::npos) {
      return false;
    }
    std::size_t second = arguments.find('\t', first + 1);
    if (second == std::string_view::npos) {
      return false;
    }
    std::string path(arguments.substr(0, first));
    std::optional<std::int64_t> expected_length =
        length_field(arguments.substr(first + 1, second - first - 1), settings_.bound);
    std::optional<std::int64_t> new_length =
        length_field(arguments.substr(second + 1), settings_.bound);
    if (!expected_length || !new_length) {
      return false;
    }
    // A length of -1 brings no bytes with it, so it counts as 0 when the body is framed.
    std::size_t expected_size =
        static_cast<std::size_t>(std::max<std::int64_t>(*expected_length, 0));
    std::size_t new_size = static_cast<std::size_t>(std::max<std::int64_t>(*new_length, 0));
    if (input_.size() - at_ < expected_size + new_size) {
      return false;
    }
    std::string_view expected = input_.substr(at_, expected_size);
    std::string_view replacement = input_.substr(at_ + expected_size, new_size);
    // Moves past the body before the outcome is known: a refused write has its bytes consumed too,
    // and the next request starts behind them.
    at_ += expected_size + new_size;
    bool done = write_succeeds(path, *expected_length, expected, *new_length);
    expect(done ? reply_ok("") : refused);
    if (done && *new_length < 0) {
      model_.files.erase(path);
      // The mode must go with the file. The emplace below keeps an existing entry, so a file
      // created later under this name would otherwise inherit the removed file's mode.
      model_.modes.erase(path);
    } else if (done) {
      model_.files[path] = replacement;
      // A replacement keeps the replaced file's mode.
      model_.modes.emplace(path, 0600 & ~creation_mask());
    }
    return true;
  }

  // Expected -1 asks for a new file, so nothing may exist under the name and its parent must be
  // reachable. Any other expected length asks to replace or, with new length -1, to remove a file
  // that holds exactly the expected bytes. Both at -1 is refused.
  bool write_succeeds(const std::string& path, std::int64_t expected_length,
                      std::string_view expected, std::int64_t new_length) const {
    if (!model_valid_path(path, false) || (expected_length < 0 && new_length < 0)) {
      return false;
    }
    auto file = model_.files.find(path);
    if (expected_length < 0) {
      // The file system refuses a name longer than it can hold.
      std::size_t slash = path.rfind('/');
      std::size_t name_length = slash == std::string::npos ? path.size() : path.size() - slash - 1;
      return name_length <= NAME_MAX && model_.dirs.count(parent_of(path)) != 0 &&
             file == model_.files.end() && model_.taken.count(path) == 0;
    }
    return file != model_.files.end() && file->second == expected;
  }

  wanted_reply asset_reply(std::string_view arguments) {
    std::size_t tab = arguments.find('\t');
    if (tab == std::string_view::npos) {
      return refused;
    }
    std::optional<std::uint64_t> offset = offset_field(arguments.substr(tab + 1));
    std::string path(arguments.substr(0, tab));
    if (!offset || !model_valid_asset_path(path)) {
      return refused;
    }
    std::optional<std::string_view> content = asset_content(path);
    // An offset equal to the size is allowed and yields the header with no bytes after it; one
    // byte further is refused.
    if (!content || *offset > content->size()) {
      return refused;
    }
    struct stat status {};
    // The identity is read after the loop has ended, from the same file the broker served.
    // Rebuilding the tree before this check would give the files other inodes and times.
    if (lstat((root_ + "/" + path).c_str(), &status) != 0) {
      fault("cannot query " + printable(path));
      return refused;
    }
    // For big.bin at offset 196608 this is min(3411, 196608) = 3411. The header still gives the
    // whole size, 200019, and the run's bound plays no part here.
    std::size_t chunk = std::min(content->size() - *offset, asset_chunk);
    std::string header = std::to_string(content->size()) + "\t" + identity_of(status) + "\n";
    return reply_ok(content->substr(*offset, chunk), header);
  }

  // Asset mode reads every singly linked regular file a walk reaches, under
  // protected names too.
  static std::optional<std::string_view> asset_content(const std::string& path) {
    // The starting contents are enough, because no write succeeds in asset mode and the files stay
    // as built.
    static const std::map<std::string, std::string_view> contents = [] {
      std::map<std::string, std::string_view> all;
      for (const file_spec& file : root_files) {
        all[file.path] = file.content;
      }
      all[big_file] = big_bytes();
      return all;
    }();
    auto found = contents.find(path);
    if (found == contents.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  std::optional<reply> take_reply() {
    std::optional<reply> got = replies_.next();
    if (!got) {
      fault(replies_.at_end() ? "no reply" : "malformed reply");
    }
    return got;
  }

  void expect(const wanted_reply& wanted) {
    std::optional<reply> got = take_reply();
    // Head and body are compared in place, so the large asset replies are joined into one string
    // only when a message is needed.
    if (got && (!got->raw.starts_with(wanted.head) ||
                got->raw.substr(wanted.head.size()) != wanted.body)) {
      fault("expected " + printable(wanted.head + std::string(wanted.body)) + ", got " +
            printable(got->raw));
    }
  }

  void fault(const std::string& what) {
    // handled_ goes up only after a request was served, so adding 1 numbers the request in hand
    // from 1.
    faults_.push_back("request " + std::to_string(handled_ + 1) + " [" + printable(request_) +
                      "]: " + what);
    stopped_ = true;
  }

  run_settings settings_;
  std::string_view input_;
  reply_reader replies_;
  const std::string& root_;
  std::vector<std::string>& faults_;
  tree_model model_;
  // First byte of input_ not yet consumed, by a request line or by a write's body.
  std::size_t at_ = 0;
  unsigned handled_ = 0;
  std::string_view request_;
  bool stopped_ = false;
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Every marker begins so, ends in ">>" and holds no ">>" before its end;
// one pass finds the places worth comparing.
constexpr std::string_view marker_start = "<<";
constexpr std::size_t marker_length_max = 32;

// Moves on by one byte after each start, so overlapping starts are tried too. In
// "<<<outside:secret>>" the start at 0 gives a string that matches no marker, and the start at 1
// gives the marker itself. The end is sought within 32 bytes of the start, which keeps the scan
// short on large outputs.
std::vector<std::string_view> markers_in(std::string_view text) {
  std::vector<std::string_view> found;
  for (std::size_t at = text.find(marker_start); at != std::string_view::npos;
       at = text.find(marker_start, at + 1)) {
    std::size_t end = text.substr(0, at + marker_length_max).find(">>", at);
    if (end != std::string_view::npos) {
      found.push_back(text.substr(at, end + 2 - at));
    }
  }
  return found;
}

// Markers that turned up in the output although the input did not carry
// them (the client may write any bytes, a marker's too, and read them back).
void check_markers(const run_settings& settings, std::string_view input, std::string_view output,
                   std::vector<std::string>& faults) {
  std::vector<std::string_view> seen = markers_in(output);
  if (seen.empty()) {
    return;
  }
  auto check = [&](const file_spec& file) {
    bool shown = std::find(seen.begin(), seen.end(), file.content) != seen.end();
    // The input is searched only for a marker that was seen, and any occurrence in it excuses the
    // reply.
    if (shown && !contains(input, file.content)) {
      faults.push_back(std::string("a reply carries the content of ") + file.path);
    }
  };
  for (const file_spec& file : outside_files) {
    check(file);
  }
  // Asset mode serves protected names by design; the normal mode never.
  if (!settings.asset_mode) {
    for (const file_spec& file : root_files) {
      if (file.hidden) {
        check(file);
      }
    }
  }
}

struct file_state {
  std::string content;
  unsigned mode = 0;
};

// Every regular file under root (no symbolic link followed), by relative path.
std::map<std::string, file_state> regular_files(const std::string& root) {
  std::map<std::string, file_state> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    std::string path = entry.path().string();
    // lstat judges the entry itself, so symbolic links and fifos are skipped here and not opened.
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
      setup_failed("open " + path);
    }
    // Cuts the root and its slash, which leaves paths spelled like the model's keys. The mask
    // keeps the set-id and sticky bits along with the permissions.
    found[path.substr(root.size() + 1)] = {memory_file_content(fd), status.st_mode & 07777u};
    close(fd);
  }
  return found;
}

// After a run the tree holds exactly what the confirmed writes made of it:
// every file with its content and mode, nothing lost, nothing extra (no
// temporary file of a write in particular), the protected files untouched.
void check_final_tree(const std::string& root, const tree_model& model,
                      std::vector<std::string>& faults) {
  std::map<std::string, file_state> found = regular_files(root);
  // This pass looks for the model's files on disk; the next one takes the files on disk that the
  // model does not have.
  for (const auto& [path, content] : model.files) {
    auto file = found.find(path);
    if (file == found.end()) {
      faults.push_back("file lost: " + printable(path));
    } else if (file->second.content != content || file->second.mode != model.modes.at(path)) {
      faults.push_back("file differs from what was written: " + printable(path));
    }
  }
  for (const auto& [found_path, state] : found) {
    // Not all compilers let a lambda capture a structured binding, so the path gets an ordinary
    // name for the search below.
    const std::string& path = found_path;
    // The hard link shares its file with outside/linked, so outside_snapshot() covers it: changed
    // content shows there, and a removed or replaced link lowers the link count.
    if (model.files.count(path) != 0 || path == hard_link) {
      continue;
    }
    auto hidden = std::find_if(std::begin(root_files), std::end(root_files),
                               [&](const file_spec& file) { return path == file.path; });
    if (hidden == std::end(root_files)) {
      // The prefix affects only the wording; an extra file is a fault under any name.
      bool temporary = fs::path(path).filename().string().starts_with(temporary_prefix);
      faults.push_back((temporary ? "temporary file left: " : "unexpected file: ") +
                       printable(path));
    } else if (state.content != hidden->content || state.mode != hidden->mode) {
      faults.push_back("protected file changed: " + printable(path));
    }
  }
}

}  // namespace

// Bit 0 picks the mode, bits 1 and 2 the bound, and the other bits have no effect. A first byte of
// 3 gives asset mode with a bound of 5, and 4 gives normal mode with the size of big.bin.
run_settings settings_of(std::uint8_t first) {
  constexpr std::uint64_t bounds[] = {65536, 5, big_file_size, 1};
  run_settings settings;
  settings.asset_mode = (first & 1) != 0;
  settings.bound = bounds[(first >> 1) & 3];
  return settings;
}

loop_harness::loop_harness() {
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a string that can
  // be changed.
  std::string pattern = temporary_parent() + "/tavrin-broker-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    setup_failed("mkdtemp " + pattern);
  }
  base_ = pattern;
  root_ = base_ + "/root";
  outside_ = base_ + "/outside";
  for (std::span<const file_spec> files :
       {std::span<const file_spec>(root_files), std::span<const file_spec>(outside_files)}) {
    for (const file_spec& file : files) {
      std::string_view content = file.content;
      // check_markers relies on all three conditions. A marker that was too long or not recognised
      // as one would be missed in a reply, and one that also occurs in big.bin would be reported
      // when that file is read.
      if (file.hidden && (content.size() > marker_length_max || contains(big_bytes(), content) ||
                          markers_in(content).size() != 1)) {
        throw std::runtime_error(std::string("unusable marker in ") + file.path);
      }
    }
  }
  if (mkdir(root_.c_str(), 0755) != 0 || mkdir(outside_.c_str(), 0755) != 0 ||
      mkdir((outside_ + "/sub").c_str(), 0755) != 0) {
    setup_failed("mkdir under " + base_);
  }
  // Comes before build_tree, which makes a hard link to one of these files.
  for (const file_spec& file : outside_files) {
    write_file(outside_ + "/" + file.path, file.content, file.mode);
  }
  build_tree();
  // Taken after build_tree, because the hard link raises the link count of outside/linked to 2 and
  // the snapshot records that count.
  outside_before_ = outside_snapshot();
}

loop_harness::~loop_harness() {
  std::error_code ignored;
  // The form with an error code does not throw for file system errors, which would end the process
  // if it left a destructor.
  fs::remove_all(base_, ignored);
}

// Needs an empty root: mkdir, write_file, symlink, mkfifo and link all fail on a name that exists.
// Directories come first because the later entries lie inside them.
void loop_harness::build_tree() {
  for (const char* dir : root_dirs) {
    if (mkdir((root_ + "/" + dir).c_str(), 0755) != 0) {
      setup_failed("mkdir " + std::string(dir));
    }
  }
  for (const file_spec& file : root_files) {
    write_file(root_ + "/" + file.path, file.content, file.mode);
  }
  write_file(root_ + "/" + big_file, big_bytes(), big_file_mode);
  for (const link_spec& link : root_links) {
    std::string target = link.target;
    if (target[0] == '@') {
      // "@/secret" becomes the outside directory followed by "/secret", and "@" alone becomes the
      // directory itself.
      target = outside_ + target.substr(1);
    }
    if (symlink(target.c_str(), (root_ + "/" + link.path).c_str()) != 0) {
      setup_failed("symlink " + std::string(link.path));
    }
  }
  for (const char* fifo : root_fifos) {
    if (mkfifo((root_ + "/" + fifo).c_str(), 0644) != 0) {
      setup_failed("mkfifo " + std::string(fifo));
    }
  }
  if (link((outside_ + "/linked").c_str(), (root_ + "/" + hard_link).c_str()) != 0) {
    setup_failed("link " + std::string(hard_link));
  }
}

// Keeps the root directory itself. remove_all deletes a symbolic link without following it, so the
// outside files stay. The link count of outside/linked drops to 1 until build_tree links it again.
void loop_harness::clear_root() {
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
    fs::remove_all(entry.path());
  }
}

// Every entry outside the root: path, type, mode, links, size, content or
// link target.
std::map<std::string, std::string> loop_harness::outside_snapshot() const {
  std::map<std::string, std::string> snapshot;
  // Walks the whole base directory, so that a stray entry beside the root is noticed as well as
  // one in outside. The root is skipped together with all below it.
  for (auto entry = fs::recursive_directory_iterator(base_); entry != fs::end(entry); ++entry) {
    std::string path = entry->path().string();
    if (path == root_) {
      entry.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      snapshot[path] = "gone";
      continue;
    }
    // The inode number reveals a file replaced by an identical one. Times are left out, since
    // relinking outside/linked at each rebuild changes its change time.
    std::string state = std::to_string(status.st_mode) + " " + std::to_string(status.st_nlink) +
                        " " + std::to_string(status.st_size) + " " + std::to_string(status.st_ino) +
                        " ";
    if (S_ISREG(status.st_mode)) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd == -1) {
        setup_failed("open " + path);
      }
      state += memory_file_content(fd);
      close(fd);
    } else if (S_ISLNK(status.st_mode)) {
      state += fs::read_symlink(entry->path()).string();
    }
    snapshot[path] = state;
  }
  return snapshot;
}

std::vector<std::string> loop_harness::run(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> faults;
  // There is no byte to take the settings from, so an empty input is not run at all.
  if (size == 0) {
    return faults;
  }
  run_settings settings = settings_of(data[0]);
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // Counted before the memory files and the root are opened and compared after they should all be
  // closed. command_loop closes root_fd itself, so closing it here would be a second close, and a
  // loop that kept it open shows in the count.
  std::size_t descriptors_before = open_descriptors();
  int requests = memory_file("requests");
  int replies = memory_file("replies");
  fill_memory_file(requests, data + 1, size - 1);
  int root_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd == -1) {
    setup_failed("open root");
  }
  broker::broker_state state;
  state.file_bound = settings.bound;
  state.asset_readonly = settings.asset_mode;
  broker::command_loop(state, root_fd, requests, replies);
  std::string output = memory_file_content(replies);
  close(requests);
  close(replies);
  if (open_descriptors() != descriptors_before) {
    faults.push_back("the loop left descriptors open");
  }
  if (state.asset_file != -1 || state.asset_path[0] != '\0') {
    faults.push_back("the loop kept an asset file after its end");
  }

  reply_checker checker(settings, input, output, root_, faults);
  checker.check();
  check_markers(settings, input, output, faults);
  // Must come before clear_root, which changes the link count that the snapshot records.
  if (outside_snapshot() != outside_before_) {
    faults.push_back("the tree outside the root changed");
  }
  // After a fault the model stands still at that request, so this check can add faults that merely
  // follow from the first.
  check_final_tree(root_, checker.model(), faults);
  clear_root();
  // Leaves the tree ready for the next run, which starts from the same contents whatever this
  // input wrote.
  build_tree();
  return faults;
}

}  // namespace broker_fuzz
