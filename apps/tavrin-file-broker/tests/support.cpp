/*
 * Runs a broker program as a child process over three pipes and gives tests a scratch directory to
 * work in. The constructor spawns the child, send writes requests to its stdin, and next_reply
 * parses answers out of buffer_, which fill tops up from the child's stdout. The waiting methods
 * judge progress from the pipes and from the state letter in /proc. finish closes stdin, collects
 * what is left on stdout and stderr and reaps the child; the destructor kills and reaps a child
 * whose status has not been collected yet.
 */
#include "support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace broker_test {
namespace {

// Guards against a hung broker: the test fails instead of waiting forever.
constexpr int reply_wait_ms = 60000;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// std::remove takes files and empty directories alike. A nonzero result stops the nftw walk and
// leaves the rest of the tree in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return std::remove(path);
}

// Marks the descriptor as closed with -1, so closing twice is harmless and other methods can test
// for it.
void close_fd(int& fd) {
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

// The exit status a memory checker in the prefix gives an error or a leak.
constexpr int checker_status = 97;

// How much ran under the prefix, printed when the test program ends so that
// a checked run shows what it covered.
struct prefixed_runs {
  long sessions = 0;
  long replies = 0;
  // Runs at static destruction, so the totals appear on a normal exit.
  ~prefixed_runs() {
    if (sessions > 0) {
      std::printf("prefixed broker runs: %ld sessions, %ld replies\n", sessions, replies);
    }
  }
};

prefixed_runs prefixed;

// Standard error without the checker's own notes ("--pid-- " lines, such as
// its warning about a system call it does not know), which are not the
// broker's; its error reports ("==pid== ") stay.
std::string without_checker_notes(const std::string& errors) {
  std::string kept;
  std::size_t at = 0;
  while (at < errors.size()) {
    // The newline stays part of the line, so kept lines join up unchanged; a last line without one
    // runs to the end of the text.
    std::size_t end = errors.find('\n', at);
    end = end == std::string::npos ? errors.size() : end + 1;
    std::string_view line(errors.data() + at, end - at);
    // For "--4711-- text" the first non-digit from position 2 is at 6, and "-- " follows there, so
    // the line is a note. For "--- text" it is at 2, meaning no digits, and the line stays. The
    // npos test must come before substr, which throws on a position past the end.
    std::size_t digits = line.size() > 2 ? line.find_first_not_of("0123456789", 2) : 0;
    bool note = line.substr(0, 2) == "--" && digits > 2 && digits != std::string_view::npos &&
                line.substr(digits, 3) == "-- ";
    if (!note) {
      kept.append(line);
    }
    at = end;
  }
  return kept;
}

}  // namespace

temp_tree::temp_tree() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavrin-broker-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    fail("mkdtemp");
  }
  char* resolved = realpath(name.data(), nullptr);
  if (resolved == nullptr) {
    fail("realpath");
  }
  root_ = resolved;
  std::free(resolved);
}

temp_tree::~temp_tree() {
  // FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes. FTW_PHYS
  // does not follow symbolic links, so a link is removed and its target is left alone. At most 16
  // directories are held open at once.
  nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void temp_tree::write(const std::string& relative, const std::string& content,
                      unsigned mode) const {
  std::string full = path(relative);
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd == -1) {
    fail("open " + full);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t put = ::write(fd, content.data() + done, content.size() - done);
    if (put <= 0) {
      close(fd);
      fail("write " + full);
    }
    done += static_cast<std::size_t>(put);
  }
  // open applies the umask and ignores the mode for a file that already exists. With umask 022, a
  // mode of 0666 would end up as 0644 without this call.
  fchmod(fd, mode);
  close(fd);
}

std::string temp_tree::read(const std::string& relative) const {
  std::string full = path(relative);
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    fail("open " + full);
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      close(fd);
      fail("read " + full);
    }
    if (got == 0) {
      break;
    }
    content.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return content;
}

bool temp_tree::exists(const std::string& relative) const {
  struct stat status {};
  // lstat looks at the entry itself, so a dangling symbolic link counts as existing.
  return lstat(path(relative).c_str(), &status) == 0;
}

void temp_tree::make_dir(const std::string& relative) const {
  if (mkdir(path(relative).c_str(), 0755) != 0) {
    fail("mkdir " + relative);
  }
}

void temp_tree::make_symlink(const std::string& target, const std::string& relative) const {
  if (symlink(target.c_str(), path(relative).c_str()) != 0) {
    fail("symlink " + relative);
  }
}

std::vector<std::string> temp_tree::names(const std::string& relative) const {
  std::vector<std::string> found;
  DIR* dir = opendir(path(relative).c_str());
  if (dir == nullptr) {
    fail("opendir " + relative);
  }
  while (struct dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found.emplace_back(entry->d_name);
    }
  }
  closedir(dir);
  return found;
}

void PrintTo(const reply& answer, std::ostream* out) {
  if (!answer.ok) {
    *out << "ERR";
    return;
  }
  *out << "OK " << answer.payload.size() << " \"" << answer.payload.substr(0, 80) << "\"";
}

reply ok(const std::string& payload) {
  return reply{true, payload};
}
reply err() {
  return reply{false, ""};
}

broker_process::broker_process(const std::vector<std::string>& arguments, launch_options options) {
  // With SIGPIPE ignored, writing to a broker that has gone fails with EPIPE, which send handles,
  // instead of killing the test program. The setting covers the whole process, and the spawned
  // program inherits it.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  int errors[2];
  // Close-on-exec keeps these descriptors out of the child, which gets just the dup2 copies on 0,
  // 1 and 2. If it inherited the write end of its own stdin, it would not see the end of input
  // after close_input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
    fail("pipe2");
  }
  if (options.output_pipe_size != 0 &&
      fcntl(out[0], F_SETPIPE_SZ, options.output_pipe_size) == -1) {
    fail("F_SETPIPE_SZ");
  }
  // The flag belongs to the open file description, so the child's dup2 copy shares it while the
  // test's own end of the pipe stays blocking.
  if (options.nonblocking_input && fcntl(in[0], F_SETFL, O_NONBLOCK) == -1) {
    fail("F_SETFL");
  }
  if (options.nonblocking_output && fcntl(out[1], F_SETFL, O_NONBLOCK) == -1) {
    fail("F_SETFL");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  std::vector<std::string> words = broker_prefix();
  words.push_back(broker_program());
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers reach into words, which must not change until the spawn is done.
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.new_session) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  }
  int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends. With a write end still open here, reads would
  // not see the end of the broker's output.
  close(in[0]);
  close(out[1]);
  close(errors[1]);
  to_broker_ = in[1];
  from_broker_ = out[0];
  broker_errors_ = errors[0];
  if (spawned != 0) {
    // posix_spawn returns its error number, while fail reads errno.
    errno = spawned;
    pid_ = -1;
    fail("posix_spawn");
  }
  if (!broker_prefix().empty()) {
    prefixed.sessions++;
  }
}

broker_process::~broker_process() {
  // A status_ of -1 means not yet reaped. Once reaped, the pid may belong to another process and
  // must not be signalled.
  if (pid_ != -1 && status_ == -1) {
    kill(pid_, SIGKILL);
    wait_status();
  }
  close_fd(to_broker_);
  close_fd(from_broker_);
  close_fd(broker_errors_);
}

bool broker_process::fill() {
  if (from_broker_ == -1) {
    return false;
  }
  struct pollfd wanted {
    from_broker_, POLLIN, 0
  };
  int ready = poll(&wanted, 1, reply_wait_ms);
  // A hangup also makes poll return 1; the read then delivers the bytes still in the pipe, or 0 at
  // the end.
  if (ready <= 0) {
    return false;
  }
  char chunk[65536];
  ssize_t got = ::read(from_broker_, chunk, sizeof chunk);
  if (got <= 0) {
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Has to come before the first next_reply, which would find the start-up line malformed. The six
// bytes are dropped even when they do not match.
bool broker_process::ready() {
  while (buffer_.size() < 6) {
    if (!fill()) {
      return false;
    }
  }
  bool is_ready = buffer_.compare(0, 6, "READY\n") == 0;
  buffer_.erase(0, 6);
  return is_ready;
}

// Blocks while the pipe is full, so a request larger than the free room needs a broker that keeps
// reading. Does nothing after close_input.
void broker_process::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && to_broker_ != -1) {
    ssize_t put = ::write(to_broker_, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      return;  // the broker has gone; the missing reply tells the test
    }
    done += static_cast<std::size_t>(put);
  }
}

// Takes one reply off the front of buffer_ and leaves later ones there. For "OK 5\nhello",
// line_end is 4 and length is 5, so 10 bytes are needed and the payload starts at 5. The payload
// is cut by length and may contain newlines. When nothing is returned, the bytes stay in buffer_
// and finish moves them to rest_.
std::optional<reply> broker_process::next_reply() {
  std::size_t line_end;
  while ((line_end = buffer_.find('\n')) == std::string::npos) {
    // A header is short, so more than 64 bytes without a newline cannot be a reply.
    if (buffer_.size() > 64 || !fill()) {
      return std::nullopt;
    }
  }
  std::string line = buffer_.substr(0, line_end);
  if (line == "ERR") {
    buffer_.erase(0, line_end + 1);
    count_reply();
    return err();
  }
  // The size test demands at least one digit after "OK ", and the search rejects signs, blanks and
  // anything else that is not a digit.
  if (line.rfind("OK ", 0) != 0 || line.size() < 4 ||
      line.find_first_not_of("0123456789", 3) != std::string::npos) {
    return std::nullopt;
  }
  std::size_t length = std::stoul(line.substr(3));
  while (buffer_.size() < line_end + 1 + length) {
    if (!fill()) {
      return std::nullopt;
    }
  }
  reply answer = ok(buffer_.substr(line_end + 1, length));
  buffer_.erase(0, line_end + 1 + length);
  count_reply();
  return answer;
}

std::optional<reply> broker_process::ask(const std::string& request) {
  send(request);
  return next_reply();
}

void broker_process::close_input() {
  close_fd(to_broker_);
}
void broker_process::close_output() {
  close_fd(from_broker_);
}

char process_state(pid_t pid) {
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return 0;
  }
  char buffer[1024];
  ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) {
    return 0;
  }
  std::string stat(buffer, static_cast<std::size_t>(got));
  // The process name stands in parentheses and may itself hold ") ", so the last one counts: "42
  // (a) b) S 1" gives 'S'.
  std::size_t after_name = stat.rfind(") ");
  return after_name == std::string::npos ? 0 : stat[after_name + 2];
}

namespace {

void pause_briefly() {
  // Polling, not timing: the callers' loops end on observed state alone.
  struct timespec pause {
    0, 1000000
  };
  nanosleep(&pause, nullptr);
}

}  // namespace

// Reads nothing and has no time limit: the caller must have asked for more output than the pipe
// holds.
void broker_process::wait_until_output_full() {
  const std::string output = "/proc/" + std::to_string(pid_) + "/fd/1";
  for (;;) {
    char state = process_state(pid_);
    // An ended child stays a zombie until wait_status reaps it, so 'Z' is the usual sign of the
    // end.
    if (state == 'Z' || state == 0) {
      return;
    }
    // A writer of our own on the same pipe asks whether the pipe has a free
    // slot; the broker's own end keeps the pipe open after ours closes. A
    // count of unread bytes cannot tell, since replies that end inside a
    // page leave room in it that later writes do not always take.
    int probe = open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The open also fails when the broker ended after the check above, so the state is read again
    // before this counts as an error.
    if (probe == -1) {
      char now = process_state(pid_);
      if (now == 'Z' || now == 0) {
        return;
      }
      fail("open " + output);
    }
    struct pollfd room {
      probe, POLLOUT, 0
    };
    bool no_slot = poll(&room, 1, 0) == 0;
    close(probe);
    // Without a free slot a write may still add to the last page; asleep
    // as well, the broker waits for room, since it sleeps on nothing else
    // while it has replies to write.
    if (no_slot && process_state(pid_) == 'S') {
      return;
    }
    pause_briefly();
  }
}

int broker_process::output_pipe_capacity() const {
  // The kernel rounds a requested size up, so this can exceed output_pipe_size: with 4096-byte
  // pages, 5000 becomes 8192.
  int capacity = fcntl(from_broker_, F_GETPIPE_SZ);
  if (capacity == -1) {
    fail("F_GETPIPE_SZ");
  }
  return capacity;
}

// Counts bytes still in the pipe, not those already moved to buffer_. A count above the pipe's
// capacity cannot be reached.
bool broker_process::wait_until_output_holds(std::size_t count) {
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // The state before the count: a broker that had ended by then has all
    // its output in the pipe.
    char state = process_state(pid_);
    int unread = 0;
    if (ioctl(from_broker_, FIONREAD, &unread) == -1) {
      fail("FIONREAD");
    }
    if (unread >= 0 && static_cast<std::size_t>(unread) >= count) {
      return true;
    }
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds, so the wait ends once they differ by 61, which is between 60 and 61
    // seconds of real time.
    if (state == 'Z' || state == 0 || now.tv_sec - start.tv_sec > reply_wait_ms / 1000) {
      return false;
    }
    pause_briefly();
  }
}

int broker_process::unread_input() const {
  int unread = 0;
  // Linux answers FIONREAD on the write end too. After close_input the descriptor is -1 and this
  // throws.
  if (ioctl(to_broker_, FIONREAD, &unread) == -1) {
    fail("FIONREAD");
  }
  return unread;
}

void broker_process::wait_until_input_drained() {
  for (;;) {
    // The count must come before the state: a sleep seen first could date from before the broker
    // woke to take the bytes.
    int unread = unread_input();
    // Sleeping after the pipe was emptied means waiting for more input: the
    // broker does nothing else that sleeps.
    char state = process_state(pid_);
    if (unread == 0 && (state == 'S' || state == 'Z' || state == 0)) {
      return;
    }
    pause_briefly();
  }
}

void broker_process::wait_until_input_taken() {
  for (;;) {
    int unread = unread_input();
    char state = process_state(pid_);
    if (unread == 0 || state == 'Z' || state == 0) {
      return;
    }
    // Yields instead of pausing, to return while the broker may still be working on what it took.
    sched_yield();
  }
}

int broker_process::finish() {
  close_input();
  // Replies that were buffered but not asked for come first in rest_, ahead of what is read below.
  rest_ = buffer_;
  buffer_.clear();
  // Both pipes are drained together, since a broker blocked on a full stderr would not finish its
  // stdout, and the reverse. poll skips a descriptor of -1 and reports no events for it.
  while (from_broker_ != -1 || broker_errors_ != -1) {
    struct pollfd wanted[2] = {{from_broker_, POLLIN, 0}, {broker_errors_, POLLIN, 0}};
    if (poll(wanted, 2, reply_wait_ms) <= 0) {
      // After a minute of silence the broker is killed, so that wait_status below cannot hang.
      kill(pid_, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A reference to the member, so that close_fd sets it to -1 and the outer loop can end.
      int& fd = i == 0 ? from_broker_ : broker_errors_;
      if (fd == -1 || wanted[i].revents == 0) {
        continue;
      }
      char chunk[65536];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) {
        close_fd(fd);
        continue;
      }
      (i == 0 ? rest_ : errors_).append(chunk, static_cast<std::size_t>(got));
    }
  }
  if (!broker_prefix().empty()) {
    // Done before wait_status, which prints errors_ when the checker reports a problem.
    errors_ = without_checker_notes(errors_);
  }
  return wait_status();
}

// Signals without reaping; finish or the destructor still collects the status.
void broker_process::kill_now() {
  if (pid_ != -1 && status_ == -1) {
    kill(pid_, SIGKILL);
  }
}

int broker_process::wait_status() {
  // A child can be waited for once, so the first result is kept for later calls.
  if (status_ != -1) {
    return status_;
  }
  int raw = 0;
  while (waitpid(pid_, &raw, 0) == -1) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  // Whatever the test expects of the status, a checker's verdict fails it.
  if (!broker_prefix().empty() && status_ == checker_status) {
    ADD_FAILURE() << "the memory checker found an error or a definite leak in broker " << pid_
                  << ":\n"
                  << errors_;
  }
  return status_;
}

void broker_process::count_reply() {
  if (!broker_prefix().empty()) {
    prefixed.replies++;
  }
}

std::string read_request(const std::string& path) {
  return "R\t" + path + "\n";
}
std::string list_request(const std::string& path) {
  return "L\t" + path + "\n";
}

// The two contents follow the header with nothing between them, so the sizes alone separate them:
// "old" and "newer" give sizes 3 and 5, then "oldnewer". The path is not escaped, so a tab or
// newline in it would change the fields.
std::string write_request(const std::string& path, const std::string& expected,
                          const std::string& replacement) {
  return "W\t" + path + "\t" + std::to_string(expected.size()) + "\t" +
         std::to_string(replacement.size()) + "\n" + expected + replacement;
}

// The -1 stands where the expected size goes and says there is no old content, unlike 0, which
// write_request sends for an empty one.
std::string create_request(const std::string& path, const std::string& content) {
  return "W\t" + path + "\t-1\t" + std::to_string(content.size()) + "\n" + content;
}

// Here the -1 takes the place of the replacement size, and no replacement bytes follow.
std::string delete_request(const std::string& path, const std::string& expected) {
  return "W\t" + path + "\t" + std::to_string(expected.size()) + "\t-1\n" + expected;
}

std::string asset_request(const std::string& path, unsigned long offset) {
  return "A\t" + path + "\t" + std::to_string(offset) + "\n";
}

namespace {
std::string& program_path() {
  static std::string path = TAVRIN_FILE_BROKER_PROGRAM;
  return path;
}
}  // namespace

// The pointer goes stale when use_broker_program assigns a new path.
const char* broker_program() {
  return program_path().c_str();
}

void use_broker_program(const std::string& path) {
  program_path() = path;
}

const std::vector<std::string>& broker_prefix() {
  // The variable is read once, on the first call, so later changes to the environment have no
  // effect. Runs of blanks give no empty words, and quotes have no special meaning, so a word
  // cannot contain a blank.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
    const char* text = std::getenv("TAVRIN_TEST_BROKER_PREFIX");
    std::string word;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
      if (*c != ' ') {
        word += *c;
      } else if (!word.empty()) {
        split.push_back(word);
        word.clear();
      }
    }
    if (!word.empty()) {
      split.push_back(word);
    }
    return split;
  }();
  return words;
}

unsigned fresh_seed() {
  unsigned seed = 0;
  const char* replay = std::getenv("TAVRIN_TEST_SEED");
  // Text that does not start with a number falls back to a random seed.
  if (replay == nullptr || std::sscanf(replay, "%u", &seed) != 1) {
    seed = std::random_device()();
  }
  std::printf("seed %u\n", seed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
}

int open_descriptors(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are descriptor numbers. For the caller's own pid, the
    // descriptor opened here is counted too.
    if (entry->d_name[0] != '.') {
      count++;
    }
  }
  closedir(dir);
  return count;
}

}  // namespace broker_test
