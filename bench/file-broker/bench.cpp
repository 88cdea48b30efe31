// Measures one side of each comparison the benchmark script makes.
//
//   file-broker-bench reads BROKER ROOT LIST ROUNDS     files per second
//   file-broker-bench assets BROKER ROOT PATH ROUNDS    MiB per second, peak RSS
//   file-broker-bench writes BROKER ROOT COUNT ROUNDS   durable replaces per second,
//                                                       through the broker and bare,
//                                                       and the median burst ratio
//   file-broker-bench time ROUNDS COMMAND...            best wall time of a command
//
// Every figure is the best of its rounds; the script turns them into ratios.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Size of each file in the reads and writes benchmarks; the "4096" lengths in the "W" request must
// agree with it.
constexpr std::size_t file_size = 4096;

// Prints the text for errno, so callers that detect a protocol error set errno to EPROTO first;
// otherwise the message would show a stale error.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "file-broker-bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A child with its stdin and stdout on pipes (either may be left alone).
struct child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin
  int out = -1;  // our end of its stdout
};

child spawn(const std::vector<std::string>& words, bool pipes) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    // Close-on-exec keeps the child from inheriting the original pipe ends; the copies made on 0
    // and 1 stay open. Were the child to hold the write end of its own stdin, it would never see
    // end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      die("pipe2");
    }
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // argv needs writable strings, and these copies have to live until posix_spawnp returns.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  child c;
  int error = posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    // The child's ends are closed here, so that its exit shows as end of file on out instead of a
    // read that blocks forever.
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  if (error != 0) {
    // posix_spawnp returns its error rather than setting errno, which die reads.
    errno = error;
    die("spawn " + words[0]);
  }
  return c;
}

// Waits for the child; returns its exit status and its peak RSS in KiB.
int reap(const child& c, long* peak_kib) {
  int status = 0;
  struct rusage usage {};
  if (wait4(c.pid, &status, 0, &usage) != c.pid) {
    die("wait4");
  }
  if (peak_kib != nullptr) {
    *peak_kib = usage.ru_maxrss;
  }
  // Death by a signal is reported the way a shell does it: signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t put = write(fd, data, length);
    if (put <= 0) {
      // With SIGPIPE ignored in main, a broker that has gone away ends up here as EPIPE.
      die("write");
    }
    data += put;
    length -= static_cast<std::size_t>(put);
  }
}

// Buffered reader of the broker's replies, copying nothing it can skip.
class replies {
 public:
  explicit replies(int fd) : fd_(fd), buffer_(1 << 20) {}

  // Reads "OK n\n" or "ERR\n"; returns n, or -1 for ERR.
  long header() {
    std::string line;
    for (;;) {
      char c = next_byte();
      if (c == '\n') {
        break;
      }
      line += c;
    }
    if (line == "ERR") {
      return -1;
    }
    if (line.compare(0, 3, "OK ") != 0) {
      errno = EPROTO;
      die("unexpected reply '" + line + "'");
    }
    return std::strtol(line.c_str() + 3, nullptr, 10);
  }

  // Hands the next length bytes to use() in the pieces they arrive in.
  template <typename F>
  void payload(std::size_t length, F use) {
    // Uses up what is buffered before reading more: with 1000 bytes left and 4096 wanted, use()
    // gets 1000 first and the rest after one or more refills. Bytes beyond length stay buffered
    // for the next header.
    while (length > 0) {
      if (begin_ == end_) {
        refill();
      }
      std::size_t piece = std::min(length, end_ - begin_);
      use(buffer_.data() + begin_, piece);
      begin_ += piece;
      length -= piece;
    }
  }

 private:
  char next_byte() {
    if (begin_ == end_) {
      refill();
    }
    return buffer_[begin_++];
  }
  void refill() {
    // Called only when the buffer is used up, since it overwrites from the start. It returns with
    // at least one byte, so callers may read on without another check.
    ssize_t got = read(fd_, buffer_.data(), buffer_.size());
    if (got <= 0) {
      // read leaves errno alone at end of file, so a broker that closed its output early is given
      // an error of its own.
      errno = got == 0 ? EPIPE : errno;
      die("read reply");
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Takes exactly the six bytes of the greeting. Replies may already follow them in the buffer, so
// the same reader has to serve the whole conversation.
void expect_ready(replies& from) {
  std::string line;
  from.payload(6, [&](const char* data, std::size_t length) { line.append(data, length); });
  if (line != "READY\n") {
    errno = EPROTO;
    die("no READY");
  }
}

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> lines;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    die(path);
  }
  char line[8192];
  // fgets stops after 8191 characters, so a longer line would arrive as several entries. A last
  // line without a newline is kept.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    lines.emplace_back(line);
  }
  std::fclose(file);
  return lines;
}

// All files of the list, pipelined: best files per second over the rounds.
double bench_reads(const char* broker, const char* root, const char* list, int rounds) {
  std::vector<std::string> paths = read_lines(list);
  std::string requests;
  for (const std::string& path : paths) {
    requests += "R\t" + path + "\n";
  }
  double best = 0;
  for (int round = 0; round < rounds; round++) {
    // The clock includes starting the broker and waiting for its greeting, but the request text is
    // built beforehand.
    auto start = clock_type::now();
    child c = spawn({broker, root}, true);
    replies from(c.out);
    expect_ready(from);
    // Requests go out on a second thread while this one reads replies. Sending them all first
    // could block both sides: the broker on a full reply pipe, the bench on a full request pipe.
    std::thread sender([&] {
      write_all(c.in, requests.data(), requests.size());
      close(c.in);
    });
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < paths.size(); i++) {
      long length = from.header();
      // A refused read gives -1 and fails here as well, so a round counts only if every listed
      // file came back at its full size.
      if (length != static_cast<long>(file_size)) {
        errno = EPROTO;
        die("read of " + paths[i] + " failed");
      }
      from.payload(static_cast<std::size_t>(length),
                   [&](const char*, std::size_t piece) { bytes += piece; });
    }
    // Taken as soon as the last reply is in, so the broker's shutdown is not measured.
    double elapsed = seconds_since(start);
    sender.join();
    close(c.out);
    reap(c, nullptr);
    best = std::max(best, static_cast<double>(paths.size()) / elapsed);
  }
  return best;
}

// The whole file in "A" chunks, requests pipelined after the first reply.
double bench_assets(const char* broker, const char* root, const char* path, int rounds,
                    long& peak_kib) {
  // The step between requested offsets, 192 KiB. It has to match what the broker returns per
  // request, or the content total at the end would not equal the file size.
  constexpr std::size_t chunk = 196608;
  double best = 0;
  peak_kib = 0;
  for (int round = 0; round < rounds; round++) {
    auto start = clock_type::now();
    child c = spawn({broker, root, "--asset-readonly"}, true);
    replies from(c.out);
    expect_ready(from);
    std::string first = std::string("A\t") + path + "\t0\n";
    // Sent alone, because the number of further requests depends on the file size, which the first
    // reply's header line gives.
    write_all(c.in, first.data(), first.size());
    long length = from.header();
    std::string header;
    std::size_t content = 0;
    bool in_header = true;
    // Separates a chunk's header line from its content, even when the line is split over several
    // pieces. If a piece of 104 bytes starts with "500\n", part is 4 and 100 bytes count as
    // content.
    auto take = [&](const char* data, std::size_t piece) {
      if (in_header) {
        const char* end = static_cast<const char*>(std::memchr(data, '\n', piece));
        std::size_t part = end != nullptr ? static_cast<std::size_t>(end - data) + 1 : piece;
        header.append(data, part);
        in_header = end == nullptr;
        content += piece - part;
      } else {
        content += piece;
      }
    };
    if (length < 0) {
      errno = EPROTO;
      die("first chunk refused");
    }
    from.payload(static_cast<std::size_t>(length), take);
    std::size_t size = std::strtoul(header.c_str(), nullptr, 10);
    std::string first_header = header;
    std::string requests;
    // A file of 500000 bytes needs two more requests, at 196608 and 393216; one no larger than a
    // chunk needs none.
    for (std::size_t offset = chunk; offset < size; offset += chunk) {
      requests += std::string("A\t") + path + "\t" + std::to_string(offset) + "\n";
    }
    std::thread sender([&] {
      write_all(c.in, requests.data(), requests.size());
      close(c.in);
    });
    for (std::size_t offset = chunk; offset < size; offset += chunk) {
      length = from.header();
      if (length < 0) {
        errno = EPROTO;
        die("chunk refused");
      }
      // Every chunk starts with its own header line, so take has to begin again in the header
      // state.
      header.clear();
      in_header = true;
      from.payload(static_cast<std::size_t>(length), take);
      // The whole line is compared, so a difference in any of its fields between chunks ends the
      // run.
      if (header != first_header) {
        errno = EPROTO;
        die("file changed while streaming");
      }
    }
    double elapsed = seconds_since(start);
    sender.join();
    close(c.out);
    long peak = 0;
    // The peak is that of this round's broker alone; the largest over the rounds is reported.
    reap(c, &peak);
    peak_kib = std::max(peak_kib, peak);
    if (content != size) {
      errno = EPROTO;
      die("short stream");
    }
    best = std::max(best, static_cast<double>(size) / (1 << 20) / elapsed);
  }
  return best;
}

// Content that both sides can compute without reading the file. File 3 at generation 1 is filled
// with 'e' and starts with "3/1" and a zero byte. The label makes every pair of file and
// generation differ, while the length stays file_size.
std::string content_for(std::size_t file, unsigned generation) {
  std::string content(file_size, static_cast<char>('a' + (file + generation) % 26));
  std::snprintf(content.data(), 32, "%zu/%u", file, generation);
  return content;
}

constexpr std::size_t write_files = 100;

void create_files(const std::string& dir) {
  for (std::size_t file = 0; file < write_files; file++) {
    std::string path = dir + "/w" + std::to_string(file);
    // Generation 0 is what the first write through the broker names as expected content.
    std::string content = content_for(file, 0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
      die(path);
    }
    write_all(fd, content.data(), content.size());
    // Synced now, so that writing back the setup does not slow the measured bursts.
    fsync(fd);
    close(fd);
  }
}

// Replaces file (count) times through the broker, one round trip each.
struct broker_writer {
  child c;
  replies from;
  // Carries on from burst to burst, because the expected content follows from how often each file
  // has been replaced.
  unsigned done = 0;

  void replace(unsigned count) {
    for (unsigned i = 0; i < count; i++, done++) {
      // Goes round the files in turn: replace number 250 is file 50 at generation 2, to be
      // replaced by generation 3.
      std::size_t file = done % write_files;
      unsigned generation = done / write_files;
      std::string request = "W\twrites/w" + std::to_string(file) + "\t4096\t4096\n" +
                            content_for(file, generation) + content_for(file, generation + 1);
      write_all(c.in, request.data(), request.size());
      // Waiting for the reply before the next request keeps one write in flight, as in the bare
      // sequence. Success is "OK 0"; a refusal gives -1.
      if (from.header() != 0) {
        errno = EPROTO;
        die("write refused");
      }
    }
  }
};

// The same durable sequence without a broker: temporary file, write,
// fsync, rename over the name, fsync of the directory.
struct bare_writer {
  int dir_fd;
  unsigned done = 0;

  void replace(unsigned count) {
    for (unsigned i = 0; i < count; i++, done++) {
      std::size_t file = done % write_files;
      // The same bytes the broker is given as replacement at this count, so both sides write equal
      // data.
      std::string content = content_for(file, done / write_files + 1);
      std::string name = "w" + std::to_string(file);
      std::string temporary = ".tmp-" + std::to_string(done);
      int fd = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd == -1) {
        die("openat");
      }
      write_all(fd, content.data(), content.size());
      // The order matters: data reaches storage before the rename exposes it, and the directory
      // sync then makes the rename durable.
      if (fsync(fd) != 0 || close(fd) != 0 ||
          renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0 || fsync(dir_fd) != 0) {
        die("durable sequence");
      }
    }
  }
};

template <typename W>
double timed(W& writer, unsigned count) {
  auto start = clock_type::now();
  writer.replace(count);
  return seconds_since(start);
}

// Alternates short bursts of both, so that both meet the same storage
// moods; prints the two rates of replaces per second.
void bench_writes(const char* broker, const char* root, unsigned count, unsigned rounds) {
  std::string broker_dir = std::string(root) + "/writes";
  std::string bare_dir = std::string(root) + "/bare";
  // The result is ignored because the directory may remain from an earlier run; if it could not be
  // made, create_files fails on its first open. Rewriting the files also brings them back to
  // generation 0.
  mkdir(broker_dir.c_str(), 0755);
  mkdir(bare_dir.c_str(), 0755);
  create_files(broker_dir);
  create_files(bare_dir);
  bare_writer bare{open(bare_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (bare.dir_fd == -1) {
    die(bare_dir);
  }
  child c = spawn({broker, root}, true);
  broker_writer through{c, replies(c.out)};
  // Awaited before the first burst, so the broker's start is left out of these figures, unlike in
  // the reads and assets runs.
  expect_ready(through.from);
  double broker_seconds = 0;
  double bare_seconds = 0;
  std::vector<double> burst_ratios;
  // Division drops the remainder: 1000 replaces in 30 rounds are bursts of 33, 990 in all. The
  // rates below therefore use burst * rounds rather than count.
  unsigned burst = count / rounds;
  for (unsigned round = 0; round < rounds; round++) {
    double through_broker = timed(through, burst);
    double direct = timed(bare, burst);
    broker_seconds += through_broker;
    bare_seconds += direct;
    // Bare time over broker time: 0.9 s against 1.0 s gives 0.90, and a value below 1 means the
    // broker was slower.
    burst_ratios.push_back(direct / through_broker);
  }
  // Ends the broker's input before waiting for it; with the pipe still open, the wait could last
  // forever.
  close(c.in);
  close(c.out);
  reap(c, nullptr);
  close(bare.dir_fd);
  // A storage stall that lands in one burst weighs on the totals; the
  // median of the paired bursts is the steadier comparison.
  std::sort(burst_ratios.begin(), burst_ratios.end());
  // With an even number of rounds this picks the upper of the two middle ratios, not their mean.
  std::printf("%.1f %.1f %.2f\n", burst * rounds / broker_seconds, burst * rounds / bare_seconds,
              burst_ratios[burst_ratios.size() / 2]);
}

double best_time(int rounds, const std::vector<std::string>& command) {
  double best = 1e30;
  for (int round = 0; round < rounds; round++) {
    // Covers starting the command and waiting for its exit. A command that fails ends the run, so
    // a quick failure cannot pass for the best time.
    auto start = clock_type::now();
    child c = spawn(command, false);
    if (reap(c, nullptr) != 0) {
      errno = EPROTO;
      die(command[0] + " failed");
    }
    best = std::min(best, seconds_since(start));
  }
  return best;
}

int usage() {
  std::fprintf(stderr, "usage: see the top of bench.cpp\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a broker that has exited then returns an error, which write_all reports, instead of
  // killing the bench silently.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    return usage();
  }
  std::string what = argv[1];
  if (what == "reads" && argc == 6) {
    std::printf("%.1f\n", bench_reads(argv[2], argv[3], argv[4], std::atoi(argv[5])));
  } else if (what == "assets" && argc == 6) {
    long peak_kib = 0;
    double rate = bench_assets(argv[2], argv[3], argv[4], std::atoi(argv[5]), peak_kib);
    std::printf("%.1f %ld\n", rate, peak_kib);
  } else if (what == "writes" && argc == 6) {
    bench_writes(argv[2], argv[3], static_cast<unsigned>(std::atoi(argv[4])),
                 static_cast<unsigned>(std::atoi(argv[5])));
  } else if (what == "time" && argc >= 4) {
    // The words after ROUNDS; argc of at least 4 guarantees a command name.
    std::vector<std::string> command(argv + 3, argv + argc);
    std::printf("%.6f\n", best_time(std::atoi(argv[2]), command));
  } else {
    return usage();
  }
  return 0;
}
