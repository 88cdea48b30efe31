// The broker under ptrace, run from one system-call stop to the next, with
// what its descriptors and path arguments name at each stop. Tests key on
// the calls that do a write's work (syncs, renames, links, the reply) and
// on the files they touch, never on how many calls a path walk takes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace broker_test {

// The same inode on the same device.
bool same_file(const struct stat& a, const struct stat& b);

// A name a broker write gives its temporary files.
bool is_temporary(const std::string& path);

// A call that changes names in a directory, with the absolute paths it
// names as the process sees them when it enters the call.
struct name_change {
  std::string kind;  // "rename", "link" or "unlink"
  std::string from;  // the name renamed, linked or removed
  std::string to;    // the new name; empty for an unlink
};

class syscall_trace {
 public:
  // Seizes the process and holds it, so that no later call is missed;
  // attached() tells whether tracing is allowed here.
  explicit syscall_trace(pid_t pid);
  // Lets the process go on untraced, unless it ended or was killed.
  ~syscall_trace();
  syscall_trace(const syscall_trace&) = delete;
  syscall_trace& operator=(const syscall_trace&) = delete;

  bool attached() const { return attached_; }
  // Runs the process to its next system-call entry or exit. False once it
  // has ended or the trace is lost; an ended process is left unreaped for
  // whoever started it.
  bool next();
  bool entering() const { return entering_; }
  // The call entered or returned from; -1 at an exit whose entry was not seen.
  long call() const { return call_; }
  std::uint64_t argument(int index) const { return arguments_[static_cast<std::size_t>(index)]; }
  // At an exit: what the call returns, a negative errno for a failure.
  long result() const { return result_; }
  // At an exit: makes the call return value instead. False where this
  // machine's registers are not known here (see can_set_result).
  bool set_result(long value);
  // Whether set_result can work on this machine at all.
  static constexpr bool can_set_result() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
  }
  void detach();
  void kill_now();

  // What the process's descriptor fd leads to, read from /proc at this stop.
  std::string descriptor_path(long fd) const;
  std::optional<struct stat> descriptor_status(long fd) const;
  // The NUL-terminated string at an address in the process.
  std::string text_at(std::uint64_t address) const;

  // At an entry, the descriptor the call writes to, the one it reads file
  // data from, or the one it synchronises; nothing for other calls.
  std::optional<long> written_descriptor() const;
  std::optional<long> read_descriptor() const;
  std::optional<long> synced_descriptor() const;
  // At an entry, the names a rename, link or unlink changes.
  std::optional<name_change> changed_names() const;
  // At an entry, a write to the process's standard output.
  bool replying() const;

 private:
  std::string path_at(long dir_fd, std::uint64_t address) const;

  pid_t pid_;
  bool attached_ = false;
  bool entering_ = false;
  long call_ = -1;
  std::array<std::uint64_t, 6> arguments_{};
  long result_ = 0;
  int deliver_ = 0;
};

// The step of a write that the call entered at this stop is: "write" or
// "file sync" (of a temporary file), "fchmod", "rename", "link", "unlink",
// "directory sync", "reply"; empty for any other call.
std::string write_step(const syscall_trace& trace);

}  // namespace broker_test
