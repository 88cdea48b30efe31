/*
 * Drives one process through its system calls with ptrace and turns each stop into facts a test
 * can check. The constructor attaches, next() resumes the process and records the call, arguments
 * or result of the stop it reaches, and the query methods read that record together with the
 * process's /proc entries. Those entries describe the process as it is now, so the queries belong
 * between two calls of next(), while it is held. write_step puts the queries together into one
 * word for each step of a write.
 */
#include "trace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace broker_test {
namespace {

std::string proc_path(pid_t pid, const std::string& what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

std::string link_text(const std::string& path) {
  char target[PATH_MAX];
  // readlink adds no terminating NUL, so the string is built from the returned length; a failed
  // read gives an empty string.
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length <= 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_temporary(const std::string& path) {
  // With no slash, rfind gives npos and adding 1 wraps to 0, so a bare name is compared from its
  // start. The 14 is the length of the prefix: in "/d/.tavrin-write-7" the comparison covers
  // positions 3 to 16 and ignores what follows.
  return path.compare(path.rfind('/') + 1, 14, ".tavrin-write-") == 0;
}

syscall_trace::syscall_trace(pid_t pid) : pid_(pid) {
  // Seizing does not stop the process, hence the interrupt and wait below. The option marks
  // system-call stops with bit 0x80, which lets next() tell them from a real SIGTRAP.
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
    return;
  }
  int status = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || waitpid(pid, &status, 0) != pid ||
      !WIFSTOPPED(status)) {
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return;
  }
  attached_ = true;
}

syscall_trace::~syscall_trace() {
  detach();
}

bool syscall_trace::next() {
  while (attached_) {
    if (ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver_) != 0) {
      attached_ = false;
      break;
    }
    deliver_ = 0;
    // Looks before it collects, so that an end is left to be reaped.
    siginfo_t seen{};
    // A stop under ptrace reports CLD_TRAPPED, an exit or a fatal signal another code. WNOWAIT
    // leaves the state in place for the waitpid below or for the process's parent.
    if (waitid(P_PID, static_cast<id_t>(pid_), &seen, WEXITED | WSTOPPED | WNOWAIT) != 0 ||
        seen.si_code != CLD_TRAPPED) {
      attached_ = false;
      break;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
      attached_ = false;
      break;
    }
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A signal for the process is passed on; a stop of the trace is not.
      deliver_ = status >> 16 == 0 ? WSTOPSIG(status) : 0;
      continue;
    }
    struct __ptrace_syscall_info info {};
    // Without this information entries and exits cannot be told apart, so the process is killed
    // rather than left stopped.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) {
      kill_now();
      break;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      entering_ = true;
      call_ = static_cast<long>(info.entry.nr);
      for (std::size_t i = 0; i < arguments_.size(); i++) {
        arguments_[i] = info.entry.args[i];
      }
      return true;
    }
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      // No entry came before this exit, as when the process was seized inside a call, so call_
      // would otherwise still name an older one.
      if (!entering_) {
        call_ = -1;
      }
      entering_ = false;
      result_ = static_cast<long>(info.exit.rval);
      return true;
    }
  }
  return false;
}

bool syscall_trace::set_result(long value) {
  // Kept in step with can_set_result.
#if defined(__x86_64__)
  struct user_regs_struct registers {};
  if (!attached_ || entering_ || ptrace(PTRACE_GETREGS, pid_, nullptr, &registers) != 0) {
    return false;
  }
  // On x86-64 the result travels in rax, in the kernel's raw form: -EIO is stored as it is, and
  // the C library in the process turns it into -1 and errno.
  registers.rax = static_cast<unsigned long long>(value);
  if (ptrace(PTRACE_SETREGS, pid_, nullptr, &registers) != 0) {
    return false;
  }
  result_ = value;
  return true;
#else
  (void)value;
  return false;
#endif
}

void syscall_trace::detach() {
  if (attached_) {
    ptrace(PTRACE_DETACH, pid_, nullptr, deliver_);
    attached_ = false;
  }
}

void syscall_trace::kill_now() {
  kill(pid_, SIGKILL);
  attached_ = false;
}

std::string syscall_trace::descriptor_path(long fd) const {
  return link_text(proc_path(pid_, "fd/" + std::to_string(fd)));
}

std::optional<struct stat> syscall_trace::descriptor_status(long fd) const {
  struct stat status {};
  // stat follows the /proc link to the open file itself, so this still works after the file was
  // renamed or unlinked.
  if (stat(proc_path(pid_, "fd/" + std::to_string(fd)).c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status;
}

std::string syscall_trace::text_at(std::uint64_t address) const {
  std::string text;
  int fd = open(proc_path(pid_, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return text;
  }
  char chunk[256];
  while (text.size() < PATH_MAX) {
    ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(address + text.size()));
    if (got <= 0) {
      break;
    }
    std::size_t length = strnlen(chunk, static_cast<std::size_t>(got));
    text.append(chunk, length);
    // A length below what was read means the NUL was found. A string of 300 characters takes two
    // full reads: 256 characters, then 44 and the end.
    if (length < static_cast<std::size_t>(got)) {
      break;
    }
  }
  close(fd);
  return text;
}

std::string syscall_trace::path_at(long dir_fd, std::uint64_t address) const {
  std::string name = text_at(address);
  if (name.rfind('/', 0) == 0) {
    return name;
  }
  // The register may hold the int zero-extended, AT_FDCWD (-100) as 4294967196; the cast brings
  // back -100.
  std::string base = static_cast<int>(dir_fd) == AT_FDCWD ? link_text(proc_path(pid_, "cwd"))
                                                          : descriptor_path(dir_fd);
  // The parts are joined as they stand, so "." and ".." remain and a comparison with a plain path
  // would not match them.
  return name.empty() ? base : base + "/" + name;
}

std::optional<long> syscall_trace::written_descriptor() const {
  // At an exit -1 is switched on, which matches no case, so a call is reported once, at its entry.
  switch (entering_ ? call_ : -1) {
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_sendfile:
      return static_cast<long>(argument(0));
    // These two take the source first and the target third, whereas sendfile takes its target
    // first.
    case SYS_splice:
    case SYS_copy_file_range:
      return static_cast<long>(argument(2));
    default:
      return std::nullopt;
  }
}

std::optional<long> syscall_trace::read_descriptor() const {
  switch (entering_ ? call_ : -1) {
    case SYS_read:
    case SYS_readv:
    case SYS_pread64:
    case SYS_preadv:
    case SYS_preadv2:
    case SYS_splice:
    case SYS_copy_file_range:
      return static_cast<long>(argument(0));
    case SYS_sendfile:
      return static_cast<long>(argument(1));
    default:
      return std::nullopt;
  }
}

std::optional<long> syscall_trace::synced_descriptor() const {
  switch (entering_ ? call_ : -1) {
    case SYS_fsync:
    case SYS_fdatasync:
      return static_cast<long>(argument(0));
    default:
      return std::nullopt;
  }
}

std::optional<name_change> syscall_trace::changed_names() const {
  auto at = [this](int dir, int name) {
    return path_at(static_cast<long>(argument(dir)), argument(name));
  };
  auto cwd = [this](int name) { return path_at(AT_FDCWD, argument(name)); };
  switch (entering_ ? call_ : -1) {
    case SYS_renameat:
    case SYS_renameat2:
      return name_change{"rename", at(0, 1), at(2, 3)};
    case SYS_linkat:
      return name_change{"link", at(0, 1), at(2, 3)};
    case SYS_unlinkat:
      return name_change{"unlink", at(0, 1), ""};
#ifdef SYS_rename
    case SYS_rename:
      return name_change{"rename", cwd(0), cwd(1)};
    case SYS_link:
      return name_change{"link", cwd(0), cwd(1)};
    case SYS_unlink:
      return name_change{"unlink", cwd(0), ""};
#endif
    default:
      (void)cwd;
      return std::nullopt;
  }
}

bool syscall_trace::replying() const {
  std::optional<long> fd = written_descriptor();
  if (!fd) {
    return false;
  }
  // Comparing inodes rather than descriptor numbers also recognises a duplicate of standard
  // output.
  std::optional<struct stat> target = descriptor_status(*fd);
  std::optional<struct stat> output = descriptor_status(1);
  return target && output && same_file(*target, *output);
}

std::string write_step(const syscall_trace& trace) {
  // Asked first, since a reply is also a write and would otherwise end in the branch below as an
  // empty step.
  if (trace.replying()) {
    return "reply";
  }
  if (std::optional<long> fd = trace.written_descriptor()) {
    return is_temporary(trace.descriptor_path(*fd)) ? "write" : "";
  }
  if (std::optional<long> fd = trace.synced_descriptor()) {
    std::optional<struct stat> status = trace.descriptor_status(*fd);
    // Directories are told by their type, before the name test, which would give an empty step for
    // them.
    if (status && S_ISDIR(status->st_mode)) {
      return "directory sync";
    }
    return is_temporary(trace.descriptor_path(*fd)) ? "file sync" : "";
  }
  if (trace.entering() && trace.call() == SYS_fchmod) {
    return "fchmod";
  }
  if (std::optional<name_change> change = trace.changed_names()) {
    return change->kind;
  }
  return "";
}

}  // namespace broker_test
