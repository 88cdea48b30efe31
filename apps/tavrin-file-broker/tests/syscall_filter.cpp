/*
 * Makes a chosen system call fail through a seccomp filter, and applies that to openat2 for a
 * whole test run when an environment variable asks for it. A global test environment reads the
 * variable, installs the filter and then tries the call once to confirm the refusal. An installed
 * filter cannot be removed and passes to child processes, so programs started later meet the same
 * refusal.
 */
#include "syscall_filter.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace broker_test {
namespace {

#if defined(__x86_64__)
constexpr unsigned this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned this_arch = 0;
#endif

// Each argument is 64 bits wide and a filter loads 32 at a time. On a little-endian machine this
// is the low half, at 24 for index 1, with the high half 4 bytes on.
constexpr unsigned argument_low(int index) {
  return static_cast<unsigned>(offsetof(struct seccomp_data, args) + 8 * index);
}

}  // namespace

bool refuse_syscall(long number, int error, bool only_without_second_argument) {
  if (this_arch == 0) {
    return false;
  }
  const unsigned nr = static_cast<unsigned>(number);
  const unsigned deny = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
  // Jump offsets count the instructions to skip; "allow" is the last one.
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
  };
  if (only_without_second_argument) {
    // Each mismatch jumps to the final allow. Both halves must be 0 to refuse: 0x100000000 has a
    // low half of 0 and still passes.
    program.insert(program.end(), {
                                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 5),
                                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low(1)),
                                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 3),
                                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low(1) + 4),
                                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
                                  });
  } else {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, deny));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without the no-new-privileges flag set first, the kernel turns down a filter from an
  // unprivileged process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

int openat2_refusal() {
  const char* name = std::getenv("TAVRIN_TEST_REFUSE_OPENAT2");
  if (name == nullptr) {
    return 0;
  }
  if (std::strcmp(name, "ENOSYS") == 0) {
    return ENOSYS;
  }
  if (std::strcmp(name, "EPERM") == 0) {
    return EPERM;
  }
  // A misspelt value stops the run, which would otherwise go on without the refusal.
  std::fprintf(stderr, "TAVRIN_TEST_REFUSE_OPENAT2=%s: expected ENOSYS or EPERM\n", name);
  std::abort();
}

namespace {

// Installs the refusal before the first test and checks that it holds, so
// that a run meant for the component walk can never pass on openat2.
class refuse_openat2 : public ::testing::Environment {
 public:
  void SetUp() override {
    int error = openat2_refusal();
    if (error == 0) {
      return;
    }
    if (!refuse_syscall(SYS_openat2, error)) {
      std::perror("installing the openat2 filter");
      std::abort();
    }
    std::uint64_t how[3] = {0, 0, 0};
    // Cleared so that an old errno cannot pass for the refusal.
    errno = 0;
    if (syscall(SYS_openat2, AT_FDCWD, ".", how, sizeof how) != -1 || errno != error) {
      std::fprintf(stderr, "openat2 still answers after the filter\n");
      std::abort();
    }
  }
};

// Registered during static initialization, before main runs the tests; GoogleTest owns and deletes
// the object.
[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new refuse_openat2);

}  // namespace
}  // namespace broker_test
