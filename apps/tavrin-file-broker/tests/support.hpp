// Fixtures shared by the broker's tests: a temporary tree that cleans up
// after itself, and the broker as a real child process over real pipes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace broker_test {

// A fresh directory under TMPDIR (or /tmp), resolved so that no symbolic
// link leads to it, removed with everything in it at the end.
class temp_tree {
 public:
  temp_tree();
  ~temp_tree();
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) const;
  std::string read(const std::string& relative) const;
  bool exists(const std::string& relative) const;
  void make_dir(const std::string& relative) const;
  void make_symlink(const std::string& target, const std::string& relative) const;
  // Names in the directory, "." and ".." left out, unsorted.
  std::vector<std::string> names(const std::string& relative) const;

 private:
  std::string root_;
};

struct reply {
  bool ok = false;  // "OK n" rather than "ERR"
  std::string payload;
  bool operator==(const reply&) const = default;
};

// So that a failed comparison shows the reply.
void PrintTo(const reply& answer, std::ostream* out);

reply ok(const std::string& payload = "");
reply err();

// How the broker is started, beyond its arguments.
struct launch_options {
  // The broker leads a session of its own, without a controlling terminal.
  bool new_session = false;
  // The broker's standard input or output is non-blocking, as a shared pipe
  // may be.
  bool nonblocking_input = false;
  bool nonblocking_output = false;
  // The capacity of the broker's output pipe in bytes; 0 keeps the default.
  int output_pipe_size = 0;
};

// The broker, started with the given arguments after its program path.
class broker_process {
 public:
  explicit broker_process(const std::vector<std::string>& arguments, launch_options options = {});
  ~broker_process();
  broker_process(const broker_process&) = delete;
  broker_process& operator=(const broker_process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads the start-up line; true when it is exactly "READY\n".
  bool ready();
  void send(const std::string& bytes);
  // The next complete reply, or nothing when the broker ended its output
  // (or produced something that is not a reply).
  std::optional<reply> next_reply();
  // One request, one reply.
  std::optional<reply> ask(const std::string& request);
  void close_input();
  void close_output();
  // Returns once the broker's output pipe has no room left for a write, so
  // that its next write finds it full, or once the broker has ended.
  void wait_until_output_full();
  // The capacity of the broker's output pipe in bytes.
  int output_pipe_capacity() const;
  // Returns true once the broker's output pipe holds at least count unread
  // bytes; false when the broker ended first or a minute went by.
  bool wait_until_output_holds(std::size_t count);
  // Returns once the broker has taken everything sent so far and then gone
  // to sleep or ended, so that its next read of standard input finds nothing.
  void wait_until_input_drained();
  // Returns as soon as the broker has taken every byte sent so far out of
  // its input pipe (or has ended), without waiting for it to go to sleep.
  void wait_until_input_taken();
  // Closes stdin, reads all remaining output, and returns the exit status,
  // or 128 + signal number when killed.
  int finish();
  void kill_now();
  // What stdout held after the last reply read, and all of stderr; filled
  // by finish().
  const std::string& rest() const { return rest_; }
  const std::string& errors() const { return errors_; }

 private:
  bool fill();  // reads more stdout into buffer_; false at end or timeout
  void count_reply();
  int unread_input() const;  // bytes sent that the broker has not taken yet
  int wait_status();

  pid_t pid_ = -1;
  int to_broker_ = -1;
  int from_broker_ = -1;
  int broker_errors_ = -1;
  std::string buffer_;
  std::string rest_;
  std::string errors_;
  int status_ = -1;
};

// Request builders, so tests read like the protocol.
std::string read_request(const std::string& path);
std::string list_request(const std::string& path);
std::string write_request(const std::string& path, const std::string& expected,
                          const std::string& replacement);
std::string create_request(const std::string& path, const std::string& content);
std::string delete_request(const std::string& path, const std::string& expected);
std::string asset_request(const std::string& path, unsigned long offset);

// The program under test, as CMake built it.
const char* broker_program();
// Starts the brokers from another copy of the program from now on.
void use_broker_program(const std::string& path);

// Words run in front of the broker's command line, from the environment
// variable TAVRIN_TEST_BROKER_PREFIX split at blanks (a memory checker, for
// instance); empty when it is unset. The first word is the program's path.
const std::vector<std::string>& broker_prefix();

// A new random seed each run, or the one in TAVRIN_TEST_SEED to replay a
// run; printed and recorded in the test's properties.
unsigned fresh_seed();

// The state letter of /proc/PID/stat ('S' sleeping, 'T' stopped, ...), or 0
// when the process is gone.
char process_state(pid_t pid);

// Counts /proc/PID/fd entries: the descriptors the process holds, or -1.
int open_descriptors(pid_t pid);

}  // namespace broker_test
