// Runs a program as a child over real pipes: feeds its standard input,
// collects its standard output line by line and its standard error, and
// reports how it ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::test {

struct ChildOptions {
  std::string path;                             // executed file
  std::vector<std::string> argv;                // argv[0] included; may be empty
  std::optional<std::vector<std::string>> env;  // default: this process's
  bool ignoreSigchld = false;
  bool ownProcessGroup = false;
  bool nonBlockingInput = false;   // the child's standard input reads with O_NONBLOCK
  bool nonBlockingOutput = false;  // the child's standard output writes with O_NONBLOCK
  bool ignoreSigpipe = false;      // the child starts with SIGPIPE ignored, as some hosts do
  std::vector<int> inherited;      // descriptors of ours the child keeps across exec
  int outputTo = -1;  // when set, the child's standard output instead of a pipe of ours
};

struct OutputLine {
  std::string text;        // without its line end
  bool beforeInputClosed;  // arrived while standard input was still open
};

struct ChildResult {
  std::vector<OutputLine> lines;
  std::string unterminated;  // bytes after the last line end
  std::string errors;        // standard error
  int status = -1;           // as the shell shows it: exit status or 128 + signal
  bool hung = false;         // finishWithin had to kill it
};

class Child {
 public:
  explicit Child(const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // False once the child stopped reading.
  bool write(std::string_view bytes);
  void closeInput();
  // Stops reading standard output and closes our end of it: the reader
  // has gone, as far as the child can tell.
  void closeOutput();
  // Waits until some line satisfies the predicate or the output ends.
  bool waitForLine(const std::function<bool(const std::string&)>& predicate);
  // Waits until standard error so far satisfies the predicate or it ends.
  bool waitForErrors(const std::function<bool(const std::string&)>& predicate);
  // Closes standard input if still open, waits for the end of the output
  // and for the child.
  ChildResult finish();
  // Waits at most the bound for the child to end, without collecting it;
  // false if it still runs.
  bool waitForExit(std::chrono::seconds bound) { return waitExited(bound); }
  // As finish, but a child (or a descendant holding its output) that has
  // not ended within the bound is killed, with its process group when it
  // has its own, and the result says it hung. Guards against a hang only.
  ChildResult finishWithin(std::chrono::seconds bound);

 private:
  // Reads fd to its end, or until stop becomes readable, handing each block
  // to take with the lock held.
  void drain(int fd, int stop, const std::function<void(std::string_view)>& take);
  void readOutput(int fd);
  void readErrors(int fd);

  void stopOutputReader();
  // Waits for the child's exit for at most the bound; false if it is still running.
  bool waitExited(std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ownGroup_ = false;
  int input_ = -1;
  int stopOutput_[2] = {-1, -1};  // written to end the output reader early
  std::mutex lock_;
  std::condition_variable changed_;
  bool inputClosed_ = false;
  bool outputEnded_ = false;
  bool errorsEnded_ = false;
  ChildResult result_;
  std::thread outputReader_;
  std::thread errorReader_;
};

// Runs to the end with the given input written at once, then closed.
ChildResult runChild(const ChildOptions& options, std::string_view input = {});

// Children of a process, from /proc.
std::vector<pid_t> childrenOf(pid_t parent);
// Every process whose process group is group, from /proc.
std::vector<pid_t> membersOfGroup(pid_t group);
// True once pid names no process, not even an unreaped one.
bool processGone(pid_t pid);
// Waits (a bounded while) until a child of parent runs a thread of that
// name; false if none did.
bool waitForChildThread(pid_t parent, const std::string& name);
// /proc/<pid>/environ or cmdline split at NUL bytes.
std::vector<std::string> procStrings(pid_t pid, const char* file);

std::string readFile(const std::string& path);
std::vector<std::string> currentEnvironment();
// The environment with name removed, then name=value added when value is set.
std::vector<std::string> withVariable(std::vector<std::string> env, const std::string& name,
                                      std::optional<std::string> value);

}  // namespace tavrin::test
