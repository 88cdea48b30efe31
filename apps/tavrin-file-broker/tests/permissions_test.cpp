// The broker as the desktop's user runs it, where permission bits bind:
// files it may not read, directories it may only search, may not list or
// may not write. Each walk gives the same answers, since the run as that
// user happens with either.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "unprivileged.hpp"

namespace {

using broker_test::broker_process;
using broker_test::create_request;
using broker_test::delete_request;
using broker_test::err;
using broker_test::list_request;
using broker_test::ok;
using broker_test::read_request;
using broker_test::reply;
using broker_test::temp_tree;
using broker_test::write_request;

using namespace std::string_literals;

struct stat status_of(const temp_tree& tree, const std::string& relative) {
  struct stat status {};
  EXPECT_EQ(lstat(tree.path(relative).c_str(), &status), 0) << relative;
  return status;
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!broker_test::permissions_bind()) {
      GTEST_SKIP() << broker_test::permissions_skip_reason;
    }
    tree.write("unreadable", "u", 0200);
    tree.write("read-only", "r", 0444);
    tree.make_dir("search");  // may be searched, neither read nor written
    tree.write("search/f", "in search");
    tree.make_dir("search/sub");
    tree.write("search/sub/g", "g");
    tree.make_dir("closed");  // nothing allowed
    tree.write("closed/f", "in closed");
    tree.make_dir("unwritable");  // read and searched
    tree.write("unwritable/f", "in unwritable");
    tree.make_dir("unlistable");  // written and searched, not read
    tree.write("unlistable/f", "in unlistable");
    restrict("search", 0100);
    restrict("closed", 0000);
    restrict("unwritable", 0500);
    restrict("unlistable", 0300);
  }
  // The tree is the test user's, so it can always give its modes back, for
  // the checks and for the removal of the tree.
  void TearDown() override { restore(); }

  void restrict(const std::string& dir, mode_t mode) {
    ASSERT_EQ(chmod(tree.path(dir).c_str(), mode), 0) << dir;
    restricted.push_back(dir);
  }
  void restore() {
    for (const std::string& dir : restricted) {
      EXPECT_EQ(chmod(tree.path(dir).c_str(), 0755), 0) << dir;
    }
    restricted.clear();
  }

  temp_tree tree;
  std::vector<std::string> restricted;
};

TEST_F(Permissions, EachRequestNeedsWhatTheUserMayDoAndNoMore) {
  const ino_t unreadable = status_of(tree, "unreadable").st_ino;
  const struct {
    const char* name;
    std::string request;
    reply expected;
  } cases[] = {
      {"read an unreadable file", read_request("unreadable"), err()},
      {"replace an unreadable file", write_request("unreadable", "u", "x"), err()},
      {"read through a search-only directory", read_request("search/f"), ok("in search")},
      {"list a search-only directory", list_request("search"), err()},
      {"list through a search-only directory", list_request("search/sub"), ok("Fg\0"s)},
      {"create in a search-only directory", create_request("search/new", "n"), err()},
      {"create through a search-only directory", create_request("search/sub/new", "n"), ok()},
      {"replace through a search-only directory", write_request("search/sub/g", "g", "G"), ok()},
      {"read in a closed directory", read_request("closed/f"), err()},
      {"list a closed directory", list_request("closed"), err()},
      {"read in an unwritable directory", read_request("unwritable/f"), ok("in unwritable")},
      {"list an unwritable directory", list_request("unwritable"), ok("Ff\0"s)},
      {"create in an unwritable directory", create_request("unwritable/new", "n"), err()},
      {"replace in an unwritable directory", write_request("unwritable/f", "in unwritable", "x"),
       err()},
      {"delete in an unwritable directory", delete_request("unwritable/f", "in unwritable"), err()},
      {"read in an unlistable directory", read_request("unlistable/f"), ok("in unlistable")},
      {"list an unlistable directory", list_request("unlistable"), err()},
      // The directory is synced after the change, which needs it open for
      // reading: writing and searching it is not enough.
      {"create in an unlistable directory", create_request("unlistable/new", "n"), err()},
      // Replacing needs the directory writable, not the file.
      {"replace a read-only file", write_request("read-only", "r", "R"), ok()},
  };
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  for (const auto& c : cases) {
    std::optional<reply> answer = broker.ask(c.request);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
  }
  // A listing asks nothing of the files it shows.
  std::optional<reply> top = broker.ask(list_request(""));
  ASSERT_TRUE(top && top->ok);
  EXPECT_NE(top->payload.find("Funreadable\0"s), std::string::npos);
  EXPECT_EQ(broker.finish(), 0);

  restore();
  EXPECT_EQ(status_of(tree, "unreadable").st_ino, unreadable);
  ASSERT_EQ(chmod(tree.path("unreadable").c_str(), 0600), 0);
  EXPECT_EQ(tree.read("unreadable"), "u");
  EXPECT_EQ(tree.read("read-only"), "R");
  EXPECT_EQ(status_of(tree, "read-only").st_mode & 07777, 0444u);
  EXPECT_EQ(tree.read("search/sub/g"), "G");
  EXPECT_EQ(tree.read("search/sub/new"), "n");
  EXPECT_EQ(tree.read("unwritable/f"), "in unwritable");
  // Nothing made where a write failed, no temporary file left anywhere.
  for (const char* dir : {"search", "unwritable", "unlistable"}) {
    EXPECT_EQ(tree.names(dir).size(), std::string(dir) == "search" ? 2u : 1u) << dir;
  }
  EXPECT_EQ(tree.names("search/sub").size(), 2u);
}

// The root is walked like any path: a directory above it need only be
// searchable, but the root itself is listed, so it must be readable.
TEST_F(Permissions, TheRootNeedsSearchAboveItAndReadingItself) {
  const struct {
    const char* root;
    bool starts;
  } cases[] = {
      {"search/sub", true},
      {"search", false},
      {"unlistable", false},
      {"closed", false},
  };
  for (const auto& c : cases) {
    broker_process broker({tree.path(c.root)});
    EXPECT_EQ(broker.ready(), c.starts) << c.root;
    if (c.starts) {
      EXPECT_EQ(broker.ask(read_request("g")), ok("g")) << c.root;
    }
    EXPECT_EQ(broker.finish(), c.starts ? 0 : 1) << c.root;
    EXPECT_EQ(broker.rest(), "") << c.root;
  }
}

}  // namespace
