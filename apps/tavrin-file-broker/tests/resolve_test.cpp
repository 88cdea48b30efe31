// The one-call open beneath a directory, and which walk open_relative takes:
// the kernel's where it answers, the component walk where openat2 cannot be
// used at all, with the same results either way; and never the component
// walk for a path that the kernel refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "paths.hpp"
#include "platform/resolve.hpp"
#include "support.hpp"
#include "syscall_filter.hpp"
#include "unprivileged.hpp"

namespace {

using broker::walk_method;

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

// The exit status of a child that could not install its filter.
constexpr int no_filter = 100;

// Runs body in a child process; the child's exit status is the number of
// mismatches body counted (printed by it), or no_filter.
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    _exit(body());
  }
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Runs body in a child process with one system call refused from the start.
int in_child_refusing(long number, int error, const std::function<int()>& body) {
  return in_child([&] { return broker_test::refuse_syscall(number, error) ? body() : no_filter; });
}

// Whether a system call filter can be installed on this machine.
bool filters_work() {
  return in_child([] { return broker_test::refuse_syscall(SYS_openat2, ENOSYS) ? 0 : 1; }) == 0;
}

// The ways openat2 can fail, and whether each says that the call cannot be
// used here at all (and so that a run takes the component walk).
const struct {
  int error;
  bool unavailable;
} openat2_errors[] = {
    {ENOSYS, true},  {EPERM, true},  {EINVAL, true},  {E2BIG, true},   {EXDEV, false},
    {EAGAIN, false}, {ELOOP, false}, {EACCES, false}, {ENOENT, false},
};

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
  int mismatches_of_open_relative(walk_method method) const {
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
    EXPECT_EQ(broker::open_beneath(root, "d/e/f", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_TRUE(broker::beneath_unavailable(errno));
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
    int fd = broker::open_beneath(root, c.path, c.flags);
    EXPECT_EQ(fd != -1, c.opens) << c.path;
    if (fd != -1) {
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.path;
      close(fd);
    } else {
      // A refusal of the path, never a sign that the call is unavailable.
      EXPECT_FALSE(broker::beneath_unavailable(errno)) << c.path << ": " << std::strerror(errno);
    }
  }
}

// The run walks in one call exactly where the kernel answers one; the
// component walk reaches the same files.
TEST_F(Walk, TheRunsMethodFollowsTheKernel) {
  bool answers = broker_test::openat2_refusal() == 0 && kernel_has_openat2();
  EXPECT_EQ(broker::choose_walk_method(root),
            answers ? walk_method::beneath : walk_method::components);
  if (answers) {
    EXPECT_EQ(mismatches_of_open_relative(walk_method::beneath), 0);
  }
  EXPECT_EQ(mismatches_of_open_relative(walk_method::components), 0);
}

// With the component walk's own system call refused, open_relative still
// opens the paths it should: it took the one call.
TEST_F(Walk, OneKernelCallWhereTheKernelHasIt) {
  if (broker_test::openat2_refusal() != 0 || !kernel_has_openat2()) {
    GTEST_SKIP() << "openat2 refused or missing here";
  }
  EXPECT_EQ(in_child_refusing(SYS_openat, EACCES,
                              [&] { return mismatches_of_open_relative(walk_method::beneath); }),
            0);
}

// At start-up, only an openat2 that cannot be used at all (missing, refused
// by a filter, or without the flags) makes the run walk component by
// component, with the same results; any other failure of the probe leaves
// the run without a walk.
TEST_F(Walk, OnlyAnUnusableOpenat2LeadsToTheComponentWalk) {
  if (broker_test::openat2_refusal() != 0) {
    GTEST_SKIP() << "openat2 is refused for the whole run";
  }
  if (!filters_work()) {
    GTEST_SKIP() << "no system call filter on this machine";
  }
  for (const auto& e : openat2_errors) {
    EXPECT_EQ(in_child_refusing(SYS_openat2, e.error,
                                [&] {
                                  std::optional<walk_method> chosen =
                                      broker::choose_walk_method(root);
                                  if (!e.unavailable) {
                                    return chosen ? 1 : 0;
                                  }
                                  if (chosen != walk_method::components) {
                                    return 1;
                                  }
                                  return mismatches_of_open_relative(*chosen);
                                }),
              0)
        << std::strerror(e.error);
  }
}

// Once the run walks in one call, whatever openat2 answers is final: a path
// it refuses, for whatever reason, is never opened by the component walk,
// which would step through a ".." that the one call refuses (EXDEV) or that
// a rename raced (EAGAIN).
TEST_F(Walk, AfterStartUpEveryRefusalOfOpenat2IsFinal) {
  if (broker_test::openat2_refusal() != 0 || !kernel_has_openat2()) {
    GTEST_SKIP() << "openat2 refused or missing here";
  }
  if (!filters_work()) {
    GTEST_SKIP() << "no system call filter on this machine";
  }
  for (const auto& e : openat2_errors) {
    EXPECT_EQ(in_child([&] {
                if (broker::choose_walk_method(root) != walk_method::beneath) {
                  return 1;
                }
                if (!broker_test::refuse_syscall(SYS_openat2, e.error)) {
                  return no_filter;
                }
                int opened = 0;
                for (const char* path : {"d/e/f", "d/e"}) {
                  bool dirs_only = std::string(path) == "d/e";
                  int fd = broker::open_relative(root, path, dirs_only, walk_method::beneath);
                  if (fd != -1 || errno != e.error) {
                    std::fprintf(stderr, "%s: opened or failed otherwise\n", path);
                    opened++;
                  }
                  if (fd != -1) {
                    close(fd);
                  }
                }
                return opened;
              }),
              0)
        << std::strerror(e.error);
  }
}

// The program's own start-up: with openat2 unusable it serves through the
// component walk; with openat2 failing otherwise it does not start.
TEST(StartUp, OpensTheRootOnlyWithAWalkItCanTrust) {
  if (broker_test::openat2_refusal() != 0) {
    GTEST_SKIP() << "openat2 is refused for the whole run";
  }
  if (!filters_work()) {
    GTEST_SKIP() << "no system call filter on this machine";
  }
  broker_test::temp_tree tree;
  tree.make_dir("d");
  tree.write("d/f", "inside");
  for (const auto& e : openat2_errors) {
    EXPECT_EQ(in_child_refusing(SYS_openat2, e.error,
                                [&] {
                                  broker_test::broker_process broker({tree.root()});
                                  bool started = broker.ready();
                                  int wrong = started != e.unavailable;
                                  if (started) {
                                    wrong += broker.ask(broker_test::read_request("d/f")) !=
                                             broker_test::ok("inside");
                                  }
                                  wrong += broker.finish() != (started ? 0 : 1);
                                  return wrong;
                                }),
              0)
        << std::strerror(e.error);
  }
}

// The root path may hold "." and "..", opened as they are: one above "/"
// stays at "/". The root alone takes the component walk, whichever walk
// the run's requests take.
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

// As a user whom permission bits bind, both walks ask the same of each
// directory: search permission to pass through it, read permission to open
// it as the last component.
TEST(WalkPermissions, BothWalksGiveOneAnswer) {
  if (!broker_test::permissions_bind()) {
    GTEST_SKIP() << broker_test::permissions_skip_reason;
  }
  broker_test::temp_tree tree;
  tree.make_dir("s");  // search only
  tree.write("s/f", "f");
  tree.make_dir("s/sub");
  tree.make_dir("u");  // search and write, not read
  tree.write("u/f", "f");
  tree.make_dir("c");  // nothing
  tree.write("c/f", "f");
  const struct {
    const char* dir;
    mode_t mode;
  } modes[] = {{"s", 0100}, {"u", 0300}, {"c", 0000}};
  for (const auto& m : modes) {
    ASSERT_EQ(chmod(tree.path(m.dir).c_str(), m.mode), 0);
  }
  int root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(root, -1);
  const struct {
    const char* path;
    bool dirs_only;
    bool opens;
  } cases[] = {
      {"s/f", false, true}, {"s/sub", true, true}, {"s", true, false}, {"u/f", false, true},
      {"u", true, false},   {"c/f", false, false}, {"c", true, false},
  };
  std::vector<walk_method> methods{walk_method::components};
  if (broker::choose_walk_method(root) == walk_method::beneath) {
    methods.push_back(walk_method::beneath);
  }
  for (walk_method method : methods) {
    for (const auto& c : cases) {
      int fd = broker::open_relative(root, c.path, c.dirs_only, method);
      EXPECT_EQ(fd != -1, c.opens)
          << c.path << (method == walk_method::beneath ? " in one call" : " by components");
      if (fd != -1) {
        close(fd);
      }
    }
  }
  close(root);
  for (const auto& m : modes) {
    EXPECT_EQ(chmod(tree.path(m.dir).c_str(), 0755), 0);
  }
}

}  // namespace
