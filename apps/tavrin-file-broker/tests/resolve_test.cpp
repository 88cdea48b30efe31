// The one-call open beneath a directory, and which walk open_relative takes:
// the kernel's where it answers, the component walk where openat2 is
// missing or refused, with the same results either way.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "paths.hpp"
#include "platform/resolve.hpp"
#include "support.hpp"
#include "syscall_filter.hpp"

namespace {

using broker::beneath_outcome;

// Whether this kernel answers openat2 at all (before any test's filter).
bool kernel_has_openat2() {
  std::uint64_t how[3] = {0, 0, 0};
  long fd = syscall(SYS_openat2, AT_FDCWD, ".", how, sizeof how);
  if (fd >= 0) {
    close(static_cast<int>(fd));
    return true;
  }
  return false;
}

// Runs body in a child process with one system call refused; the child's
// exit status is the number of mismatches body counted (printed by it).
int in_child_refusing(long number, int error, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!broker_test::refuse_syscall(number, error)) {
      _exit(100);
    }
    _exit(body());
  }
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.make_dir("d");
    tree.make_dir("d/e");
    tree.write("d/e/f", "content");
    tree.make_dir("outside");
    tree.write("outside/f", "secret");
    tree.make_symlink("../outside", "d/link");
    tree.make_symlink("e/f", "d/file-link");
    root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(root, -1);
  }
  void TearDown() override { close(root); }

  // The file type open_relative reaches, or -1; prints and counts what
  // differs from the table, so that it also works inside a child.
  int mismatches_of_open_relative(
      broker::walk_method method = broker::walk_method::beneath_first) const {
    const struct {
      const char* path;
      bool dirs_only;
      int expected;
    } cases[] = {
        {"d/e/f", false, S_IFREG},  {"d/e", true, S_IFDIR},       {"d/e/f", true, -1},
        {"d/link/f", false, -1},    {"d/link", true, -1},         {"d/file-link", false, -1},
        {"d/e/missing", false, -1}, {"d//e///f", false, S_IFREG}, {"/d/e/", true, S_IFDIR},
        {"d/e/f/", false, S_IFREG}, {"", true, S_IFDIR},
    };
    int mismatches = 0;
    for (const auto& c : cases) {
      int fd = broker::open_relative(root, c.path, c.dirs_only, method);
      int found = -1;
      if (fd != -1) {
        struct stat status {};
        fstat(fd, &status);
        found = static_cast<int>(status.st_mode & S_IFMT);
        close(fd);
      }
      if (found != c.expected) {
        std::fprintf(stderr, "\"%s\" dirs_only=%d: type %o, expected %o\n", c.path, c.dirs_only,
                     found, c.expected);
        mismatches++;
      }
    }
    return mismatches;
  }

  broker_test::temp_tree tree;
  int root = -1;
};

TEST_F(Walk, OpenBeneathRefusesEveryLinkAndEveryWayOut) {
  if (broker_test::openat2_refusal() != 0 || !kernel_has_openat2()) {
    // The kernel does not answer: every path is left to the component walk.
    broker::beneath_result result = broker::open_beneath(root, "d/e/f", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(result.outcome, beneath_outcome::unavailable);
    EXPECT_EQ(result.fd, -1);
    return;
  }
  const struct {
    const char* path;
    int flags;
    bool opens;
  } cases[] = {
      {"d/e/f", broker::file_open_flags, true},
      {"d/e", broker::directory_open_flags, true},
      {"d/../d/e/f", broker::file_open_flags, true},  // never above the directory
      {"d/link/f", broker::file_open_flags, false},
      {"d/link", broker::directory_open_flags, false},
      {"d/file-link", broker::file_open_flags, false},
      {"d/e/f", broker::directory_open_flags, false},
      {"..", broker::directory_open_flags, false},
      {"d/../../outside/f", broker::file_open_flags, false},
      {"d/../../../../etc/passwd", broker::file_open_flags, false},
      {"/etc/passwd", broker::file_open_flags, false},
  };
  for (const auto& c : cases) {
    broker::beneath_result result = broker::open_beneath(root, c.path, c.flags);
    EXPECT_EQ(result.outcome == beneath_outcome::opened, c.opens) << c.path;
    EXPECT_EQ(result.fd != -1, c.opens) << c.path;
    if (result.fd != -1) {
      EXPECT_NE(fcntl(result.fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
      close(result.fd);
    }
  }
  // A symbolic link on the way is a refusal, not a reason to walk.
  EXPECT_EQ(broker::open_beneath(root, "d/link/f", broker::file_open_flags).outcome,
            beneath_outcome::refused);
}

// The run walks in one call exactly where the kernel answers one; the
// component walk, chosen or fallen back to, reaches the same files.
TEST_F(Walk, TheRunsMethodFollowsTheKernel) {
  bool answers = broker_test::openat2_refusal() == 0 && kernel_has_openat2();
  EXPECT_EQ(broker::choose_walk_method(root),
            answers ? broker::walk_method::beneath_first : broker::walk_method::components);
  EXPECT_EQ(mismatches_of_open_relative(broker::walk_method::beneath_first), 0);
  EXPECT_EQ(mismatches_of_open_relative(broker::walk_method::components), 0);
}

// With the component walk's own system call refused, open_relative still
// opens the paths it should: it took the one call.
TEST_F(Walk, OneKernelCallWhereTheKernelHasIt) {
  if (broker_test::openat2_refusal() != 0 || !kernel_has_openat2()) {
    GTEST_SKIP() << "openat2 refused or missing here";
  }
  EXPECT_EQ(in_child_refusing(SYS_openat, EACCES, [&] { return mismatches_of_open_relative(); }),
            0);
}

// Each way a kernel or a filter can turn openat2 down leads to the
// component walk, with the same results; an error that refuses the path
// itself is final.
TEST_F(Walk, ComponentWalkWhereOpenat2IsMissingOrRefused) {
  for (int error : {ENOSYS, EPERM, EINVAL, E2BIG, EAGAIN, EXDEV}) {
    EXPECT_EQ(in_child_refusing(SYS_openat2, error, [&] { return mismatches_of_open_relative(); }),
              0)
        << std::strerror(error);
  }
  if (broker_test::openat2_refusal() != 0) {
    return;  // the filter of the whole run answers first
  }
  EXPECT_EQ(in_child_refusing(SYS_openat2, ELOOP,
                              [&] {
                                int fd = broker::open_relative(root, "d/e/f", false);
                                return fd == -1 ? 0 : 1;
                              }),
            0);
}

// The root path may hold "." and "..", opened as they are: one above "/"
// stays at "/" (where the one-call open refuses to step out and the walk
// takes over), others lead where they lead.
TEST(RootPath, DotAndDotDotAreOpenedAsTheyAre) {
  broker_test::temp_tree tree;
  tree.make_dir("d");
  tree.write("d/f", "inside");
  const std::string roots[] = {
      "/.." + tree.root() + "/d",
      "/../.." + tree.root() + "/d/.",
      tree.root() + "/./d",
      tree.root() + "/d/../d",
  };
  for (const std::string& root : roots) {
    broker_test::broker_process broker({root});
    ASSERT_TRUE(broker.ready()) << root;
    EXPECT_EQ(broker.ask(broker_test::read_request("f")), broker_test::ok("inside")) << root;
    EXPECT_EQ(broker.finish(), 0) << root;
  }
}

}  // namespace
