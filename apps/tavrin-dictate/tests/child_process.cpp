/*
 * Starts a program with pipes on its standard streams and gathers what it prints while the caller
 * feeds it. The constructor forks and starts two reader threads, which append to result_ under
 * lock_ and signal changed_; the waiting methods sleep on that condition until their predicate
 * holds or the stream ends. finish closes the input, joins the readers and only then reaps the
 * child, and finishWithin puts a time limit and a kill in front of it. A status below zero means
 * not yet reaped, and no signal is sent after that changes. The free functions at the end look at
 * processes through /proc and prepare environments.
 */
#include "child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace tavrin::test {

namespace {

// execve wants a list closed by a null pointer. The pointers lead into the strings, which must
// outlive them unchanged.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool makePipe(int fds[2]) {
  // Close-on-exec keeps stray pipe ends out of executed programs. A child that inherited the
  // writing end of its own input would never see it end.
  return pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace

Child::Child(const ChildOptions& options) {
  // A child that stops reading must show up as a failed write, not kill us.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (!makePipe(in))
    return;
  if (!makePipe(out) || !makePipe(err) || !makePipe(stopOutput_)) {
    close(in[0]);
    close(in[1]);
    return;
  }
  // The flag belongs to the pipe end, not to the descriptor, so the child's copy has it after
  // fork, while our own end still blocks.
  if (options.nonBlockingInput)
    fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK);
  if (options.nonBlockingOutput)
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
  // Everything that allocates happens before fork: if another thread held the heap lock at that
  // moment, the child could wait for it forever. The child branch makes only async-signal-safe
  // calls.
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = options.env ? *options.env : currentEnvironment();
  std::vector<char*> argvPointers = pointersTo(argv);
  std::vector<char*> envPointers = pointersTo(env);
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.ownProcessGroup)
      setpgid(0, 0);
    for (int fd : options.inherited)
      fcntl(fd, F_SETFD, 0);
    // An ignored signal stays ignored across exec, and this process ignores SIGPIPE, so the
    // default has to be restored explicitly.
    signal(SIGPIPE, options.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    signal(SIGCHLD, options.ignoreSigchld ? SIG_IGN : SIG_DFL);
    dup2(in[0], 0);
    dup2(options.outputTo >= 0 ? options.outputTo : out[1], 1);
    dup2(err[1], 2);
    execve(options.path.c_str(), argvPointers.data(), envPointers.data());
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
    // from the parent.
    _exit(126);
  }
  // With out[1] or err[1] still open here the readers would never see an end, and with in[0] open
  // a write would not fail after the child stopped reading.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  // Set from both sides, so that the group exists before any kill of ours.
  ownGroup_ = options.ownProcessGroup;
  if (ownGroup_)
    setpgid(pid, pid);
  // Stays -1 where the kernel has no such call; waitExited then polls with waitid.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  input_ = in[1];
  // Both streams are read at the same time, or a child filling the pipe of one would block while
  // we waited on the other.
  outputReader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
  errorReader_ = std::thread([this, fd = err[0]] { readErrors(fd); });
}

Child::~Child() {
  // An unreaped child is killed first so that finish does not wait on a running one; a negative
  // pid addresses the whole group. The stop pipe is closed after finish, since the output reader
  // polls it until joined.
  if (pid_ > 0 && result_.status < 0) {
    kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    finish();
  }
  for (int fd : {pidfd_, stopOutput_[0], stopOutput_[1]}) {
    if (fd >= 0)
      close(fd);
  }
}

void Child::drain(int fd, int stop, const std::function<void(std::string_view)>& take) {
  char buffer[65536];
  for (;;) {
    // poll skips a negative descriptor, so a stop of -1 means that only the end of fd or an error
    // ends the loop.
    pollfd ready[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (ready[1].revents != 0)
      break;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    // Taken after the read, so a quiet child does not keep the waiting methods from the lock.
    std::lock_guard hold(lock_);
    take(std::string_view(buffer, static_cast<size_t>(got)));
    changed_.notify_all();
  }
  close(fd);
}

void Child::readOutput(int fd) {
  drain(fd, stopOutput_[0], [this](std::string_view bytes) {
    // A block may end in mid-line: "ab\ncd" yields the line "ab" and leaves "cd" for the next
    // block to complete.
    result_.unterminated.append(bytes);
    size_t end;
    while ((end = result_.unterminated.find('\n')) != std::string::npos) {
      result_.lines.push_back({result_.unterminated.substr(0, end), !inputClosed_});
      result_.unterminated.erase(0, end + 1);
    }
  });
  std::lock_guard hold(lock_);
  outputEnded_ = true;
  changed_.notify_all();
}

void Child::readErrors(int fd) {
  drain(fd, -1, [this](std::string_view bytes) { result_.errors.append(bytes); });
  std::lock_guard hold(lock_);
  errorsEnded_ = true;
  changed_.notify_all();
}

void Child::stopOutputReader() {
  if (!outputReader_.joinable())
    return;
  // The byte is never read, so the stop end stays readable until the reader has noticed it. drain
  // then closes the pipe, which is what the child sees as a lost reader.
  [[maybe_unused]] const ssize_t ignored = ::write(stopOutput_[1], "x", 1);
  outputReader_.join();
}

void Child::closeOutput() {
  stopOutputReader();
}

// Repeats after partial writes and blocks while the pipe is full. Once the input is closed, only
// an empty text still returns true.
bool Child::write(std::string_view bytes) {
  while (!bytes.empty() && input_ >= 0) {
    const ssize_t written = ::write(input_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return bytes.empty();
}

void Child::closeInput() {
  // The lock keeps inputClosed_ in step with the mark readOutput puts on each line. Calling this
  // again does no harm, as input_ is then -1.
  std::lock_guard hold(lock_);
  if (input_ >= 0)
    close(input_);
  input_ = -1;
  inputClosed_ = true;
}

bool Child::waitForLine(const std::function<bool(const std::string&)>& predicate) {
  std::unique_lock hold(lock_);
  // Kept across wake-ups, so each line is tested once. The predicate runs with the lock held and
  // must not call a method that takes it.
  size_t seen = 0;
  for (;;) {
    for (; seen < result_.lines.size(); ++seen) {
      if (predicate(result_.lines[seen].text))
        return true;
    }
    if (outputEnded_)
      return false;
    changed_.wait(hold);
  }
}

bool Child::waitForErrors(const std::function<bool(const std::string&)>& predicate) {
  std::unique_lock hold(lock_);
  for (;;) {
    if (predicate(result_.errors))
      return true;
    if (errorsEnded_)
      return false;
    changed_.wait(hold);
  }
}

bool Child::waitExited(std::chrono::milliseconds bound) {
  if (pidfd_ < 0) {
    // No process descriptors here: look every few milliseconds instead.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      // WNOWAIT leaves the exit status for finish to collect. With WNOHANG a running child also
      // returns 0, so si_pid, cleared before each call, tells the two apart.
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0 ||
          info.si_pid != 0)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  pollfd exited{pidfd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew after an interruption and held at 0, because poll takes a
    // negative timeout as no limit.
    const int ready = poll(&exited, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (ready > 0)
      return true;
    if (ready == 0)
      return false;
    if (errno != EINTR)
      return true;  // cannot wait: let finish do it
  }
}

// One deadline covers both waits: with a bound of 120 s and an exit after 100 s, the streams have
// 20 s left to end.
ChildResult Child::finishWithin(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  closeInput();
  bool hung = false;
  if (pid_ > 0 && result_.status < 0 && !waitExited(bound)) {
    hung = true;
    kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  }
  {
    std::unique_lock hold(lock_);
    if (!changed_.wait_until(hold, deadline, [this] { return outputEnded_ && errorsEnded_; }))
      hung = true;
  }
  // The child may have exited while a descendant holds its output open. It is not reaped yet, so
  // its pid cannot have been reused, and with a group of its own the kill reaches the descendants
  // too.
  if (hung && pid_ > 0)
    kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
  ChildResult result = finish();
  result.hung = hung;
  return result;
}

ChildResult Child::finish() {
  closeInput();
  if (outputReader_.joinable())
    outputReader_.join();
  if (errorReader_.joinable())
    errorReader_.join();
  if (pid_ > 0 && result_.status < 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status of 1 stays 1; death by SIGKILL, signal 9, becomes 137.
    result_.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  return result_;
}

ChildResult runChild(const ChildOptions& options, std::string_view input) {
  Child child(options);
  child.write(input);
  return child.finish();
}

namespace {

struct ProcessIds {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process that matches, from /proc. The fields of /proc/<pid>/stat
// follow the command name, which sits in parentheses and may hold spaces:
// state, ppid, pgrp, ...
std::vector<pid_t> processesWhere(const std::function<bool(const ProcessIds&)>& matches) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return found;
  while (dirent* entry = readdir(proc)) {
    ProcessIds ids;
    // Entries such as "self" or "." turn into 0 and are skipped.
    ids.pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (ids.pid <= 0)
      continue;
    const std::string stat = readFile("/proc/" + std::to_string(ids.pid) + "/stat");
    // The last parenthesis counts, as the name may contain one: "12 (a) b) S 1 12" leaves " S 1
    // 12", parent 1 and group 12. A process that has gone since readdir reads as empty text and is
    // passed over.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    if (fields >> state >> ids.ppid >> ids.pgrp && matches(ids))
      found.push_back(ids.pid);
  }
  closedir(proc);
  return found;
}

}  // namespace

std::vector<pid_t> childrenOf(pid_t parent) {
  return processesWhere([parent](const ProcessIds& ids) { return ids.ppid == parent; });
}

std::vector<pid_t> membersOfGroup(pid_t group) {
  return processesWhere([group](const ProcessIds& ids) { return ids.pgrp == group; });
}

namespace {

bool runsThreadNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr)
    return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    // comm ends in a line feed, and Linux keeps only 15 characters of a thread name, so a longer
    // name never matches.
    if (readFile(tasks + "/" + entry->d_name + "/comm") == name + "\n")
      found = true;
  }
  closedir(dir);
  return found;
}

}  // namespace

bool waitForChildThread(pid_t parent, const std::string& name) {
  // 3000 rounds of 10 ms make at least 30 s. The children are listed anew each round, so one that
  // starts late is found.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    for (pid_t child : childrenOf(parent)) {
      if (runsThreadNamed(child, name))
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool processGone(pid_t pid) {
  // Signal 0 only checks for existence. An unreaped process still counts, and a refusal for lack
  // of permission also means that it is there.
  return kill(pid, 0) < 0 && errno == ESRCH;
}

std::vector<std::string> procStrings(pid_t pid, const char* file) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> strings;
  size_t start = 0;
  // Only text closed by a NUL is taken: "a\0b\0" gives "a" and "b", and an unreadable file gives
  // no strings.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    strings.push_back(text.substr(start, end - start));
  return strings;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened gives the same empty string as an empty one. Reading to the end
  // matters for /proc, whose files report a size of 0.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  return env;
}

std::vector<std::string> withVariable(std::vector<std::string> env, const std::string& name,
                                      std::optional<std::string> value) {
  // The "=" belongs to the prefix, so removing PATH leaves PATHEXT alone. An empty value still
  // adds "name="; only nullopt leaves the variable out.
  std::erase_if(env, [&](const std::string& entry) { return entry.rfind(name + "=", 0) == 0; });
  if (value)
    env.push_back(name + "=" + *value);
  return env;
}

}  // namespace tavrin::test
