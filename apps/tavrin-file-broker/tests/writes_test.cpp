// The conditional write: its three kinds of change, its refusals, and what
// it leaves in the tree.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_state.hpp"
#include "support.hpp"
#include "writes.hpp"

namespace {

// Calls broker::write_bytes inside the test process and compares its return value with what is
// then on disk: content, inode, mode and names. The two lengths select the change: -1 for the
// expected content is a create, -1 for the replacement is a delete, and two real lengths are a
// replace. Each test gets a fresh tree, root descriptor and broker state, and the fixture's SetUp
// must pick the walk method before any write is made. Within one test the state lives on from
// write to write, which the tests of the size bound and of the temporary names rely on.
constexpr std::int64_t absent = -1;

class Writes : public ::testing::Test {
 protected:
  void SetUp() override {
    root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(root, -1);
    std::optional<broker::walk_method> walk = broker::choose_walk_method(root);
    ASSERT_TRUE(walk.has_value());
    state.walk = *walk;
    tree.make_dir("d");
  }
  // GoogleTest calls this even after a failed assertion in SetUp; root may then still be -1, and
  // close merely returns an error.
  void TearDown() override { close(root); }

  // write_bytes with strings; nullopt stands for a length of -1.
  bool write(const char* path, const std::optional<std::string>& expected,
             const std::optional<std::string>& replacement) {
    // The pointer is never null, even for nullopt. Only the length tells an absent side from an
    // empty one: nullopt gives -1, an empty string gives 0.
    auto bytes = [](const std::optional<std::string>& s) {
      return s ? reinterpret_cast<const unsigned char*>(s->data())
               : reinterpret_cast<const unsigned char*>("");
    };
    auto length = [](const std::optional<std::string>& s) {
      return s ? static_cast<std::int64_t>(s->size()) : absent;
    };
    return broker::write_bytes(state, root, path, bytes(expected), length(expected),
                               bytes(replacement), length(replacement));
  }

  // lstat, so that a symbolic link is described itself and not its target.
  struct stat status_of(const std::string& relative) {
    struct stat status {};
    EXPECT_EQ(lstat(tree.path(relative).c_str(), &status), 0) << relative;
    return status;
  }

  // Only the names the test made itself: no temporary file left behind.
  void expect_names(const std::string& dir, std::vector<std::string> expected) {
    std::vector<std::string> found = tree.names(dir);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << "in " << dir;
  }

  broker_test::temp_tree tree;
  broker::broker_state state;
  int root = -1;
};

TEST_F(Writes, CreateMakesANewFileOnlyWhereNothingIs) {
  mode_t old_mask = umask(022);
  EXPECT_TRUE(write("d/new", std::nullopt, std::string("hello")));
  EXPECT_TRUE(write("empty", std::nullopt, std::string()));
  // The mask can only take bits away from the 0600 a new file gets: 022 removes none of them,
  // while 0266 removes 0200 and leaves 0400. The mask belongs to the whole process, so the old one
  // is put back before anything else is made.
  umask(0266);
  EXPECT_TRUE(write("d/masked", std::nullopt, std::string("x")));
  umask(old_mask);
  EXPECT_EQ(tree.read("d/new"), "hello");
  EXPECT_EQ(tree.read("empty"), "");
  EXPECT_EQ(status_of("d/new").st_mode & 07777, 0600u);
  EXPECT_EQ(status_of("empty").st_mode & 07777, 0600u);
  EXPECT_EQ(status_of("d/masked").st_mode & 07777, 0400u);

  // The link's target does not exist, so a check that followed the link would find the name free.
  // The name itself is taken, and the create must refuse.
  tree.make_symlink("nowhere", "d/dangling");
  tree.make_dir("d/dir");
  for (const char* taken : {"d/new", "d/dangling", "d/dir"}) {
    EXPECT_FALSE(write(taken, std::nullopt, std::string("other"))) << taken;
  }
  EXPECT_EQ(tree.read("d/new"), "hello");
  EXPECT_FALSE(write("missing/new", std::nullopt, std::string("x")));
  EXPECT_FALSE(tree.exists("missing"));
  expect_names("d", {"new", "masked", "dangling", "dir"});
}

TEST_F(Writes, ReplaceNeedsTheExactExpectedContent) {
  tree.write("d/f", "abcdef");
  ino_t before = status_of("d/f").st_ino;
  // One case each for a different last byte at the same length, a proper prefix, a longer text and
  // an empty expectation.
  for (const char* wrong : {"abcdeX", "abcde", "abcdefg", ""}) {
    EXPECT_FALSE(write("d/f", std::string(wrong), std::string("new"))) << wrong;
  }
  EXPECT_EQ(tree.read("d/f"), "abcdef");
  // The same inode shows that the refused writes did not swap in a new file of equal content.
  EXPECT_EQ(status_of("d/f").st_ino, before);

  EXPECT_TRUE(write("d/f", std::string("abcdef"), std::string("replaced")));
  EXPECT_EQ(tree.read("d/f"), "replaced");
  EXPECT_NE(status_of("d/f").st_ino, before) << "a replace publishes a new inode";
  EXPECT_TRUE(write("d/f", std::string("replaced"), std::string()));
  EXPECT_EQ(tree.read("d/f"), "");
  // Expected length 0 matches only an existing empty file.
  EXPECT_TRUE(write("d/f", std::string(), std::string("again")));
  EXPECT_FALSE(write("d/nothing", std::string(), std::string("x")));
  expect_names("d", {"f"});
}

TEST_F(Writes, ReplaceKeepsPermissionBitsButNotSpecialOnes) {
  struct {
    const char* name;
    unsigned mode;
    unsigned kept;
  } cases[] = {{"plain", 0644, 0644},
               {"tool", 0755, 0755},
               {"setuid", 04755, 0755},
               {"private", 0600, 0600}};
  for (const auto& c : cases) {
    std::string path = std::string("d/") + c.name;
    tree.write(path, "x", c.mode);
    // chmod ignores the umask, so the file starts with exactly the listed mode.
    ASSERT_EQ(chmod(tree.path(path).c_str(), c.mode), 0);
    EXPECT_TRUE(write(path.c_str(), std::string("x"), std::string("y"))) << c.name;
    // The 07777 mask keeps the special bits in view: a setuid bit that survived from 04755 would
    // show here.
    EXPECT_EQ(status_of(path).st_mode & 07777, c.kept) << c.name;
  }
}

TEST_F(Writes, DeleteNeedsTheExpectedContent) {
  tree.write("d/f", "bytes");
  EXPECT_FALSE(write("d/f", std::string("bytez"), std::nullopt));
  EXPECT_EQ(tree.read("d/f"), "bytes");
  EXPECT_TRUE(write("d/f", std::string("bytes"), std::nullopt));
  EXPECT_FALSE(tree.exists("d/f"));
  EXPECT_FALSE(write("d/f", std::string("bytes"), std::nullopt));
  expect_names("d", {});
}

TEST_F(Writes, ReplaceAndDeleteRefuseWhatIsNotASinglyLinkedRegularFile) {
  tree.write("d/linked", "x");
  ASSERT_EQ(link(tree.path("d/linked").c_str(), tree.path("d/second").c_str()), 0);
  tree.write("d/target", "x");
  tree.make_symlink("target", "d/link");
  tree.make_dir("d/dir");
  // The expected "x" is the true content of d/linked and of the file d/link points to, so a
  // mismatch of content cannot be what refuses these two.
  for (const char* path : {"d/linked", "d/link", "d/dir"}) {
    EXPECT_FALSE(write(path, std::string("x"), std::string("y"))) << path;
    EXPECT_FALSE(write(path, std::string("x"), std::nullopt)) << path;
  }
  EXPECT_EQ(tree.read("d/linked"), "x");
  EXPECT_EQ(tree.read("d/target"), "x");
  EXPECT_TRUE(tree.exists("d/link"));
  // A symbolic link on the way to the directory is refused as well.
  tree.make_symlink("d", "via");
  // via leads to d, so this path would reach d/target with matching content if the link were
  // followed.
  EXPECT_FALSE(write("via/target", std::string("x"), std::string("y")));
  EXPECT_FALSE(write("via/new", std::nullopt, std::string("y")));
  expect_names("d", {"linked", "second", "target", "link", "dir"});
}

TEST_F(Writes, AnyFlockHeldElsewhereRefusesAtOnce) {
  tree.write("d/f", "locked");
  // A shared lock conflicts only with a request for an exclusive one, so the LOCK_SH round shows
  // that the write does not settle for a shared lock.
  for (int kind : {LOCK_EX, LOCK_SH}) {
    // flock belongs to the open file description: a second open in this
    // process contends just as another process would.
    int holder = open(tree.path("d/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(holder, -1);
    ASSERT_EQ(flock(holder, kind), 0);
    EXPECT_FALSE(write("d/f", std::string("locked"), std::string("new")));
    EXPECT_FALSE(write("d/f", std::string("locked"), std::nullopt));
    // Closing the only descriptor of this open file releases the lock, so the next round, and the
    // write after the loop, start without a holder.
    close(holder);
  }
  EXPECT_EQ(tree.read("d/f"), "locked");
  EXPECT_TRUE(write("d/f", std::string("locked"), std::string("new")));
}

TEST_F(Writes, AFileLargerThanTheBoundCannotBeMatched) {
  // The file has 9 bytes against a bound of 8, and the expected content is exact, so only the
  // bound can cause the refusals.
  state.file_bound = 8;
  tree.write("d/f", "123456789");
  EXPECT_FALSE(write("d/f", std::string("123456789"), std::string("x")));
  EXPECT_FALSE(write("d/f", std::string("123456789"), std::nullopt));
  EXPECT_EQ(tree.read("d/f"), "123456789");
}

TEST_F(Writes, TemporaryNamesLeftByAnEarlierRunOfTheSameIdArePassedOver) {
  // A cut leaves a temporary file behind; after a reboot a broker may run
  // under the same process id and count its temporary files from 1 again.
  auto leftover = [](unsigned sequence) {
    return ".tavrin-write-" + std::to_string(getpid()) + "-" + std::to_string(sequence);
  };
  tree.write("d/" + leftover(1), "cut create");
  tree.write("d/" + leftover(2), "cut replace");
  tree.write("d/f", "old");
  EXPECT_TRUE(write("d/new", std::nullopt, std::string("created")));
  EXPECT_TRUE(write("d/f", std::string("old"), std::string("replaced")));
  EXPECT_EQ(tree.read("d/new"), "created");
  EXPECT_EQ(tree.read("d/f"), "replaced");
  EXPECT_EQ(tree.read("d/" + leftover(1)), "cut create") << "another run's file is not touched";
  EXPECT_EQ(tree.read("d/" + leftover(2)), "cut replace");
  expect_names("d", {"new", "f", leftover(1), leftover(2)});

  // The search is bounded: a directory full of such names refuses the write.
  unsigned next = state.temporary_sequence + 1;
  for (unsigned sequence = next; sequence < next + 64; ++sequence) {
    tree.write("d/" + leftover(sequence), "");
  }
  EXPECT_FALSE(write("d/other", std::nullopt, std::string("x")));
  EXPECT_FALSE(tree.exists("d/other"));
  // The counter stops at the last name tried: from 5, that is 68, so exactly 64 names were tried
  // before the refusal.
  EXPECT_EQ(state.temporary_sequence, next + 63);
}

}  // namespace
