// The name and path rules, and the walk that never follows a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "paths.hpp"
#include "support.hpp"

namespace {

using broker::open_relative;
using broker::private_name;
using broker::valid_asset_path;
using broker::valid_path;

// Covers exact names in mixed case (".GIT", "AUTH.JSON"), the ".env" prefix (".envrc"), the ".pem"
// and ".key" endings even with nothing before the dot, and names that could not be one plain
// component, such as "", ".." or "a/b".
TEST(PrivateName, RefusesProtectedAndMalformedNames) {
  const char* refused[] = {
      ".git",       ".GIT",    ".Codex",       ".claude",    ".SSH",      ".aws",        ".kube",
      ".config",    ".tavrin", ".npmrc",       ".netrc",     "AUTH.JSON", "Credentials", ".env",
      ".ENV.local", ".envrc",  ".environment", "server.pem", "ID.KEY",    ".pem",        ".key",
      "x.Pem",      ".",       "..",           "",           "a:b",       "a\\b",        "a\tb",
      "a\nb",       "a/b",     "\x1f",
  };
  for (const char* name : refused) {
    EXPECT_TRUE(private_name(name)) << '"' << name << '"';
  }
  // Length alone refuses this one: 4096 bytes of 'a' are too many, while the next test accepts
  // 4095.
  EXPECT_TRUE(private_name(std::string(4096, 'a').c_str()));
}

TEST(PrivateName, AcceptsNamesThatOnlyResembleProtectedOnes) {
  // A protected name counts only as a whole, so ".config.bak" and ".codexrc" pass. Byte 0x7f and
  // bytes from 0x80 up pass too; a signed char comparison against the control range would wrongly
  // refuse "\xff\xfe", whose bytes are then negative.
  const char* accepted[] = {
      ".gitignore", ".github",     "x.git",
      ".configs",   ".config.bak", "config",
      ".codexrc",   "auth.json5",  "credentials.json",
      "env",        "x.env",       "a.keys",
      "pem",        "key",         "...",
      ".a",         "a\177b",      "caf\xc3\xa9",
      "\xff\xfe",   "pem.",        "x.pe",
  };
  for (const char* name : accepted) {
    EXPECT_FALSE(private_name(name)) << '"' << name << '"';
  }
  EXPECT_FALSE(private_name(std::string(4095, 'a').c_str()));
}

// The name is a writable array, so folding case in place would show up here as ".git".
TEST(PrivateName, LeavesTheCallersNameAsItWas) {
  char name[] = ".GIT";
  EXPECT_TRUE(private_name(name));
  EXPECT_STREQ(name, ".GIT");
}

// The name rules bind wherever the component stands: first in ".config/x", in the middle of
// "a/.git/b", last in "x/y/id.KEY". The flag decides only about the empty path.
TEST(ValidPath, JudgesShapeAndEveryComponent) {
  struct {
    const char* path;
    bool allow_empty;
    bool expected;
  } cases[] = {
      {"", true, true},
      {"", false, false},
      {"a", false, true},
      {"a/b/c.txt", false, true},
      {"a//b", false, false},
      {"/a", false, false},
      {"a/", false, false},
      {"./a", false, false},
      {"a/../b", false, false},
      {"a/.", false, false},
      {"a/.git/b", false, false},
      {".config/x", false, false},
      {"x/y/id.KEY", false, false},
      {"src/.envrc", false, false},
      {"a/.gitignore", false, true},
      {"a:b", false, false},
      {"a\\b", false, false},
      {"a\rb", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_path(c.path, c.allow_empty), c.expected)
        << '"' << c.path << "\" allow_empty=" << c.allow_empty;
  }
}

TEST(ValidPath, LimitsTheLengthTo4095Bytes) {
  // Components of 99 bytes joined by slashes: 40 of them make 3999 bytes.
  std::string path;
  // The first pass adds 99 bytes and later ones 100 with their slash, so the loop ends at 3999,
  // where another pass would reach 4099.
  while (path.size() + 100 <= 4095) {
    path += (path.empty() ? "" : "/") + std::string(99, 'a');
  }
  // The size on the right is read before the append: 4095 - 3999 - 1 gives 95 bytes, and the slash
  // brings the total to exactly 4095.
  path += "/" + std::string(4095 - path.size() - 1, 'b');
  ASSERT_EQ(path.size(), 4095u);
  EXPECT_TRUE(valid_path(path.c_str(), false));
  // The last component grows to just 96 bytes, so the refusal can come only from the total length.
  path += "b";
  EXPECT_FALSE(valid_path(path.c_str(), false));
}

// Protected names and colons pass here, unlike in valid_path, but dot components, empty
// components, backslashes and control bytes are still refused.
TEST(ValidAssetPath, JudgesShapeOnly) {
  struct {
    const char* path;
    bool expected;
  } cases[] = {
      {".git/config", true}, {"a:b", true},     {"credentials", true}, {"dir/big.bin", true},
      {"a/./b", false},      {"a/../b", false}, {"..", false},         {"a//b", false},
      {"a\\b", false},       {"a\tb", false},   {"/a", false},         {"a/", false},
      {"", false},           {"a\x01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_asset_path(c.path), c.expected) << '"' << c.path << '"';
  }
  EXPECT_TRUE(valid_asset_path(std::string(4095, 'a').c_str()));
  EXPECT_FALSE(valid_asset_path(std::string(4096, 'a').c_str()));
}

class OpenRelative : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.make_dir("d");
    tree.make_dir("d/e");
    tree.write("d/e/f", "content");
    tree.make_dir("outside");
    tree.write("outside/f", "secret");
    tree.make_symlink("outside", "d/link");
    tree.make_symlink("e/f", "d/file-link");
    // A blocking read-only open of a FIFO waits for a writer, and none exists here, so the FIFO
    // case finishes only if the walk opens it without waiting.
    ASSERT_EQ(mkfifo(tree.path("d/fifo").c_str(), 0600), 0);
    root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(root, -1);
    std::optional<broker::walk_method> chosen = broker::choose_walk_method(root);
    ASSERT_TRUE(chosen.has_value());
    walk = *chosen;
  }
  // Runs even when an assertion in SetUp failed; closing a root of -1 then merely returns an
  // error.
  void TearDown() override { close(root); }

  // Opens and reports what the descriptor is, or -1 when the walk failed.
  int opened_type(const char* path, bool dirs_only) {
    int fd = open_relative(root, path, dirs_only, walk);
    if (fd == -1) {
      return -1;
    }
    struct stat status {};
    fstat(fd, &status);
    // Checked on every successful open, so that no descriptor from the walk passes to a program
    // started later.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << path;
    close(fd);
    return static_cast<int>(status.st_mode & S_IFMT);
  }

  broker_test::temp_tree tree;
  int root = -1;
  // The walk this run's broker would take.
  broker::walk_method walk = broker::walk_method::components;
};

// With dirs_only a regular file at the end fails the walk. Repeated, leading and trailing slashes
// are skipped, so "/d/e/" still starts at root and not at the system's own root; refusing such
// shapes is left to valid_path.
TEST_F(OpenRelative, WalksComponentsWithoutFollowingLinks) {
  struct {
    const char* path;
    bool dirs_only;
    int expected;
  } cases[] = {
      {"d/e/f", false, S_IFREG}, {"d/e", true, S_IFDIR},     {"d/e/f", true, -1},
      {"d/link/f", false, -1},   {"d/link", true, -1},       {"d/file-link", false, -1},
      {"d/missing", false, -1},  {"d/fifo", false, S_IFIFO}, {"d//e///f", false, S_IFREG},
      {"/d/e/", true, S_IFDIR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opened_type(c.path, c.dirs_only), c.expected)
        << '"' << c.path << "\" dirs_only=" << c.dirs_only;
  }
}

TEST_F(OpenRelative, EmptyPathGivesTheDirectoryItselfAndKeepsTheCallersDescriptor) {
  int fd = open_relative(root, "", true, walk);
  ASSERT_NE(fd, -1);
  // A distinct number with the same inode means the caller owns a second descriptor and may close
  // it without losing root.
  EXPECT_NE(fd, root);
  struct stat mine {};
  struct stat given {};
  ASSERT_EQ(fstat(fd, &mine), 0);
  ASSERT_EQ(fstat(root, &given), 0);
  EXPECT_EQ(mine.st_ino, given.st_ino);
  close(fd);
  // Walking from root again after that close shows that root is still open.
  int again = open_relative(root, "d/e/f", false, walk);
  EXPECT_NE(again, -1);
  close(again);
}

// open returns the lowest free number, so a probe opened and closed first tells which number comes
// next. If that was 5 and a failed walk kept one descriptor, the last open would give 6.
TEST_F(OpenRelative, LeavesNoDescriptorBehindOnFailure) {
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(probe, -1);
  close(probe);
  EXPECT_EQ(open_relative(root, "d/link/f", false, walk), -1);
  // Fails at the last component, after d and d/e were passed, so directories opened on the way
  // must be closed too.
  EXPECT_EQ(open_relative(root, "d/e/missing", false, walk), -1);
  int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(next, probe) << "a descriptor leaked";
  close(next);
}

}  // namespace
