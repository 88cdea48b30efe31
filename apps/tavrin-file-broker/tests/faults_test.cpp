// The broker where storage fails it: a file system without free blocks or
// inodes, a read-only mount, and descriptors over a long run.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using broker_test::broker_process;
using broker_test::create_request;
using broker_test::delete_request;
using broker_test::err;
using broker_test::ok;
using broker_test::read_request;
using broker_test::reply;
using broker_test::temp_tree;
using broker_test::write_request;

// Mounts made here live in a namespace of this test program's own, so that
// a test that dies leaves none behind; where that is not possible they are
// still undone on every way out of the test.
void keep_mounts_private() {
  static const bool once = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  (void)once;
}

class mounted {
 public:
  mounted(const std::string& source, const std::string& target, const char* type,
          unsigned long flags, const char* options)
      : target_(target) {
    keep_mounts_private();
    if (mount(source.c_str(), target.c_str(), type, flags, options) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    active_ = true;
  }
  ~mounted() { unmount(); }
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;

  bool active() const { return active_; }
  const std::string& error() const { return error_; }
  bool remount(unsigned long flags) {
    if (mount(nullptr, target_.c_str(), nullptr, flags, nullptr) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    return true;
  }
  void unmount() {
    if (active_) {
      umount2(target_.c_str(), MNT_DETACH);
      active_ = false;
    }
  }

 private:
  std::string target_;
  std::string error_;
  bool active_ = false;
};

// A small tmpfs at tree/fs, or nothing (with the reason) when this process
// may not mount one.
std::unique_ptr<mounted> small_tmpfs(const temp_tree& tree, const char* options,
                                     std::string& why_not) {
  if (geteuid() != 0) {
    why_not = "mounting a small file system needs root";
    return nullptr;
  }
  tree.make_dir("fs");
  auto fs = std::make_unique<mounted>("tavrin-test", tree.path("fs"), "tmpfs", 0, options);
  if (!fs->active()) {
    why_not = "cannot mount tmpfs here: " + fs->error();
    return nullptr;
  }
  return fs;
}

// Names under dir that a write left behind.
std::vector<std::string> temporaries(const temp_tree& tree, const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : tree.names(dir)) {
    if (name.rfind(".tavrin-write-", 0) == 0) {
      found.push_back(name);
    }
  }
  return found;
}

std::set<std::string> name_set(const temp_tree& tree, const std::string& dir) {
  std::vector<std::string> names = tree.names(dir);
  return {names.begin(), names.end()};
}

// Fills the file system with files named fill-N, each up to a limit, until
// it refuses more: no free blocks (sized files) or no free inodes (empty
// files). Returns how many files it made.
int fill_up(const temp_tree& tree, const std::string& dir, std::size_t each) {
  const std::string block(each, 'f');
  for (int n = 0;; n++) {
    std::string path = tree.path(dir + "/fill-" + std::to_string(n));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd == -1) {
      return n;
    }
    std::size_t done = 0;
    while (done < block.size()) {
      ssize_t put = write(fd, block.data() + done, block.size() - done);
      if (put <= 0) {
        break;
      }
      done += static_cast<std::size_t>(put);
    }
    close(fd);
    if (done < block.size()) {
      return n + 1;
    }
  }
}

constexpr const char* large_bound = "4194304";

TEST(FullFileSystem, AWriteThatDoesNotFitFailsAndChangesNothing) {
  temp_tree tree;
  std::string why_not;
  auto fs = small_tmpfs(tree, "size=1m,mode=0755", why_not);
  if (!fs) {
    GTEST_SKIP() << why_not;
  }
  const std::string old_content(600 * 1024, 'o');
  const std::string small_content(4096, 's');
  tree.make_dir("fs/d");
  tree.write("fs/old", old_content);
  tree.write("fs/d/small", small_content);
  const std::string twice_the_fs(2 << 20, 'n');
  const std::string fits_alone(500 * 1024, 'r');  // but not beside the old file
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"create larger than the file system", create_request("new", twice_the_fs)},
      {"create in a subdirectory", create_request("d/new", twice_the_fs)},
      {"replace larger than the file system", write_request("old", old_content, twice_the_fs)},
      {"replace that fits only without the old file",
       write_request("old", old_content, fits_alone)},
      {"replace of a small file", write_request("d/small", small_content, twice_the_fs)},
  };
  broker_process broker({tree.path("fs"), large_bound});
  ASSERT_TRUE(broker.ready());
  for (const auto& c : cases) {
    EXPECT_EQ(broker.ask(c.request), err()) << c.name;
    EXPECT_EQ(tree.read("fs/old"), old_content) << c.name;
    EXPECT_EQ(tree.read("fs/d/small"), small_content) << c.name;
    EXPECT_EQ(name_set(tree, "fs"), (std::set<std::string>{"old", "d"})) << c.name;
    EXPECT_EQ(name_set(tree, "fs/d"), std::set<std::string>{"small"}) << c.name;
    // The broker goes on serving reads and listings.
    EXPECT_EQ(broker.ask(read_request("d/small")), ok(small_content)) << c.name;
    EXPECT_EQ(broker.ask("L\td\n"), ok(std::string("Fsmall\0", 7))) << c.name;
  }
  // Room for it, the same kind of write succeeds.
  const std::string fits(100 * 1024, 'y');
  EXPECT_EQ(broker.ask(write_request("d/small", small_content, fits)), ok());
  EXPECT_EQ(broker.ask(create_request("new", fits)), ok());
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(tree.read("fs/d/small"), fits);
  EXPECT_EQ(tree.read("fs/new"), fits);
  EXPECT_EQ(tree.read("fs/old"), old_content);
  EXPECT_EQ(temporaries(tree, "fs"), std::vector<std::string>{});
  EXPECT_EQ(temporaries(tree, "fs/d"), std::vector<std::string>{});
}

// With no block or no inode left, even the smallest write fails, and one
// freed file later a write goes through again.
TEST(FullFileSystem, NoFreeBlockOrInodeFailsEveryWriteUntilRoomIsMade) {
  const struct {
    const char* name;
    const char* options;
    std::size_t filler_size;  // per file; 0 uses up inodes instead of blocks
  } cases[] = {
      {"no free block", "size=512k,mode=0755", 64 * 1024},
      {"no free inode", "size=4m,nr_inodes=16,mode=0755", 0},
  };
  for (const auto& c : cases) {
    temp_tree tree;
    std::string why_not;
    auto fs = small_tmpfs(tree, c.options, why_not);
    if (!fs) {
      GTEST_SKIP() << why_not;
    }
    const std::string old_content = "old content\n";
    tree.write("fs/old", old_content);
    int fillers = fill_up(tree, "fs", c.filler_size);
    ASSERT_GT(fillers, 0) << c.name;
    std::set<std::string> names_before = name_set(tree, "fs");

    broker_process broker({tree.path("fs"), large_bound});
    ASSERT_TRUE(broker.ready()) << c.name;
    const std::string requests[] = {
        create_request("new", "x"),
        create_request("new", std::string(100 * 1024, 'x')),
        write_request("old", old_content, "y"),
        write_request("old", old_content, std::string(100 * 1024, 'y')),
    };
    for (const std::string& request : requests) {
      EXPECT_EQ(broker.ask(request), err()) << c.name << ": " << request.substr(0, 20);
      EXPECT_EQ(tree.read("fs/old"), old_content) << c.name;
      EXPECT_EQ(name_set(tree, "fs"), names_before) << c.name;
      EXPECT_EQ(broker.ask(read_request("old")), ok(old_content)) << c.name;
    }
    ASSERT_EQ(unlink(tree.path("fs/fill-0").c_str()), 0);
    EXPECT_EQ(broker.ask(write_request("old", old_content, "new content")), ok()) << c.name;
    EXPECT_EQ(broker.finish(), 0) << c.name;
    EXPECT_EQ(tree.read("fs/old"), "new content") << c.name;
    EXPECT_EQ(temporaries(tree, "fs"), std::vector<std::string>{}) << c.name;
    std::printf("%s: %d filler files\n", c.name, fillers);
  }
}

TEST(ReadOnlyMount, WritesFailAndReadsAndListingsStillWork) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a read-only bind mount needs root";
  }
  temp_tree tree;
  tree.make_dir("src");
  tree.make_dir("src/d");
  tree.write("src/old", "old");
  tree.write("src/d/inner", "inner");
  tree.write("src/empty", "");
  tree.make_dir("ro");
  mounted bind(tree.path("src"), tree.path("ro"), nullptr, MS_BIND, nullptr);
  if (!bind.active()) {
    GTEST_SKIP() << "cannot bind-mount here: " << bind.error();
  }
  ASSERT_TRUE(bind.remount(MS_BIND | MS_REMOUNT | MS_RDONLY)) << bind.error();

  const std::string requests[] = {
      create_request("new", "x"),
      create_request("d/new", ""),
      write_request("old", "old", "replaced"),
      write_request("d/inner", "inner", ""),
      write_request("empty", "", "grown"),
      delete_request("old", "old"),
      delete_request("d/inner", "inner"),
  };
  broker_process broker({tree.path("ro")});
  ASSERT_TRUE(broker.ready());
  for (const std::string& request : requests) {
    EXPECT_EQ(broker.ask(request), err()) << request;
  }
  EXPECT_EQ(broker.ask(read_request("old")), ok("old"));
  EXPECT_EQ(broker.ask(read_request("d/inner")), ok("inner"));
  EXPECT_EQ(broker.ask(read_request("empty")), ok());
  EXPECT_EQ(broker.ask("L\td\n"), ok(std::string("Finner\0", 7)));
  auto top = broker.ask("L\t\n");
  ASSERT_TRUE(top && top->ok);
  EXPECT_NE(top->payload.find(std::string("Fold\0", 5)), std::string::npos);
  EXPECT_EQ(broker.finish(), 0);

  EXPECT_EQ(tree.read("src/old"), "old");
  EXPECT_EQ(tree.read("src/d/inner"), "inner");
  EXPECT_EQ(tree.read("src/empty"), "");
  EXPECT_EQ(name_set(tree, "src"), (std::set<std::string>{"old", "d", "empty"}));
  EXPECT_EQ(name_set(tree, "src/d"), std::set<std::string>{"inner"});
}

// One request and whether it must succeed.
struct planned {
  std::string bytes;
  bool ok;
};

// The tree both runs below work on: every kind of thing a request can meet.
void populate(const temp_tree& tree) {
  tree.make_dir("d");
  tree.make_dir("d/sub");
  tree.write("f", "file");
  tree.write("d/g", "inner");
  tree.write("big", std::string(100, 'b'));  // over the bound of 64
  tree.write("counter", "0");
  tree.write("linked", "x");
  ASSERT_EQ(link(tree.path("linked").c_str(), tree.path("second").c_str()), 0);
  tree.make_symlink("f", "link");
  tree.make_symlink("d", "dirlink");
  ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0644), 0);
  tree.write(".env", "SECRET");
}

// Normal mode: reads, listings and writes that succeed and fail. The
// counter file and the made-then-removed files keep every outcome known.
class normal_plan {
 public:
  explicit normal_plan(unsigned seed) : random_(seed) {}

  planned next() {
    static const std::vector<planned> fixed = {
        {read_request("f"), true},
        {read_request("d/g"), true},
        {read_request("big"), false},
        {read_request("missing"), false},
        {read_request("d/missing/x"), false},
        {read_request("link"), false},
        {read_request("dirlink/g"), false},
        {read_request("fifo"), false},
        {read_request("second"), false},
        {read_request("d"), false},
        {read_request(".env"), false},
        {read_request("../f"), false},
        {"L\t\n", true},
        {"L\td\n", true},
        {"L\td/sub\n", true},
        {"L\tf\n", false},
        {"L\tmissing\n", false},
        {"L\tdirlink\n", false},
        {"L\tfifo\n", false},
        {"L\td//sub\n", false},
        {"X\tf\n", false},
        {"A\tf\t0\n", false},
        {create_request("f", "x"), false},
        {create_request("link", "x"), false},
        {create_request("missing/x", "x"), false},
        {write_request("f", "wrong", "x"), false},
        {write_request("linked", "x", "y"), false},
        {write_request("fifo", "", "y"), false},
        {write_request("link", "file", "y"), false},
        {write_request("big", std::string(64, 'b'), "y"), false},
        {delete_request("d", ""), false},
        {delete_request(".env", "SECRET"), false},
        {"W\tf\t-1\t-1\n", false},
    };
    // Successful writes wait for storage twice each: one in ten keeps the
    // run short while still changing the tree hundreds of times.
    switch (std::uniform_int_distribution<int>(0, 19)(random_)) {
      case 0:
        return counter_step();
      case 1:
        return scratch_step();
      default:
        return fixed[std::uniform_int_distribution<std::size_t>(0, fixed.size() - 1)(random_)];
    }
  }

 private:
  // Replaces the counter with its next value, or fails on a stale value.
  planned counter_step() {
    if (std::uniform_int_distribution<int>(0, 3)(random_) == 0) {
      return {write_request("counter", std::to_string(counter_ + 1), "?"), false};
    }
    std::string old_value = std::to_string(counter_++);
    return {write_request("counter", old_value, std::to_string(counter_)), true};
  }

  // Creates a file, or deletes the one made last.
  planned scratch_step() {
    std::string name = "d/scratch-" + std::to_string(scratch_);
    if (scratch_exists_) {
      scratch_exists_ = false;
      scratch_++;
      return {delete_request(name, "made"), true};
    }
    scratch_exists_ = true;
    return {create_request(name, "made"), true};
  }

  std::mt19937 random_;
  int counter_ = 0;
  int scratch_ = 0;
  bool scratch_exists_ = false;
};

// Asset mode: chunks that are served, refused by the rules (which keep the
// open file) and failed in the file steps (which drop it).
class asset_plan {
 public:
  explicit asset_plan(unsigned seed) : random_(seed) {}

  enum class effect { keeps, unchanged, drops };
  struct step {
    planned request;
    effect kept;
  };

  step next() {
    static const std::vector<step> steps = {
        {{"A\tf\t0\n", true}, effect::keeps},
        {{"A\tf\t4\n", true}, effect::keeps},
        {{"A\tbig\t50\n", true}, effect::keeps},
        {{"A\td/g\t1\n", true}, effect::keeps},
        {{"A\t.env\t0\n", true}, effect::keeps},
        {{"A\tf\t5\n", false}, effect::drops},
        {{"A\tmissing\t0\n", false}, effect::drops},
        {{"A\tlink\t0\n", false}, effect::drops},
        {{"A\tfifo\t0\n", false}, effect::drops},
        {{"A\td\t0\n", false}, effect::drops},
        {{"A\tsecond\t0\n", false}, effect::drops},
        {{"A\tdirlink/g\t0\n", false}, effect::drops},
        {{"A\t../f\t0\n", false}, effect::unchanged},
        {{"A\td//g\t0\n", false}, effect::unchanged},
        {{"A\tf\tx\n", false}, effect::unchanged},
        {{"A\tf\t104857601\n", false}, effect::unchanged},
        {{"A\tf\n", false}, effect::unchanged},
        {{read_request("f"), false}, effect::unchanged},
        {{"L\t\n", false}, effect::unchanged},
        // No payload: asset mode reads none after a "W" line.
        {{"W\tf\t0\t0\n", false}, effect::unchanged},
    };
    return steps[std::uniform_int_distribution<std::size_t>(0, steps.size() - 1)(random_)];
  }

 private:
  std::mt19937 random_;
};

// The broker's descriptors, counted whenever it has answered everything sent
// and waits for more: a request that leaked one would show at once.
TEST(Descriptors, ThousandsOfRequestsEndWithTheDescriptorsTheBrokerStartedWith) {
  constexpr int batches = 15;
  constexpr int batch_size = 200;
  unsigned seed = broker_test::fresh_seed();
  for (bool asset : {false, true}) {
    temp_tree tree;
    populate(tree);
    std::vector<std::string> arguments{tree.root(), asset ? "--asset-readonly" : "64"};
    broker_process broker(arguments);
    ASSERT_TRUE(broker.ready());
    const int at_start = broker_test::open_descriptors(broker.pid());
    ASSERT_GT(at_start, 0);
    normal_plan writes(seed);
    asset_plan chunks(seed);
    bool file_kept = false;
    int served = 0;
    for (int batch = 0; batch < batches; batch++) {
      std::string input;
      std::vector<asset_plan::step> sent;
      for (int i = 0; i < batch_size; i++) {
        asset_plan::step next =
            asset ? chunks.next() : asset_plan::step{writes.next(), asset_plan::effect::unchanged};
        input += next.request.bytes;
        sent.push_back(next);
      }
      // In asset mode the last request of the run drops the kept file, so
      // that the end compares with the start like for like.
      if (asset && batch == batches - 1) {
        input += "A\tmissing\t0\n";
        sent.push_back({{"", false}, asset_plan::effect::drops});
      }
      broker.send(input);
      for (std::size_t i = 0; i < sent.size(); i++) {
        std::optional<reply> answer = broker.next_reply();
        ASSERT_TRUE(answer.has_value()) << "batch " << batch << ", request " << i;
        ASSERT_EQ(answer->ok, sent[i].request.ok)
            << "batch " << batch << ": " << sent[i].request.bytes.substr(0, 40);
        served += answer->ok;
        if (sent[i].kept != asset_plan::effect::unchanged) {
          file_kept = sent[i].kept == asset_plan::effect::keeps;
        }
      }
      ASSERT_EQ(broker_test::open_descriptors(broker.pid()), at_start + (file_kept ? 1 : 0))
          << (asset ? "asset" : "normal") << " mode, after batch " << batch;
    }
    EXPECT_FALSE(file_kept);
    EXPECT_EQ(broker_test::open_descriptors(broker.pid()), at_start);
    EXPECT_EQ(broker.finish(), 0);
    EXPECT_EQ(broker.rest(), "");
    EXPECT_EQ(temporaries(tree, ""), std::vector<std::string>{});
    EXPECT_EQ(temporaries(tree, "d"), std::vector<std::string>{});
    std::printf("%s mode: %d requests, %d served, %d descriptors at start and end\n",
                asset ? "asset" : "normal", batches * batch_size, served, at_start);
  }
}

}  // namespace
