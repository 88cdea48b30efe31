// The broker watched and held at its system calls: that a write syncs
// what it publishes before it answers, that the tree changed at a held
// step is noticed, that an asset chunk whose file changes under it and a
// listing whose directory read fails are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "trace.hpp"

namespace {

using broker_test::broker_process;
using broker_test::err;
using broker_test::name_change;
using broker_test::ok;
using broker_test::reply;
using broker_test::same_file;
using broker_test::syscall_trace;
using broker_test::temp_tree;

// Runs the traced broker up to the entry of its next reply, showing every
// stop on the way, that entry included, then lets it go on untraced. False
// when no reply came.
bool run_to_reply(syscall_trace& trace, const std::function<void()>& at_stop) {
  while (trace.next()) {
    at_stop();
    if (trace.entering() && trace.replying()) {
      trace.detach();
      return true;
    }
  }
  return false;
}

// A broker over the tree, held under trace as soon as it is ready.
struct held_broker {
  explicit held_broker(const temp_tree& tree)
      : broker({tree.root()}), started(broker.ready()), trace(broker.pid()) {}
  broker_process broker;
  bool started;
  syscall_trace trace;
};

struct stat status_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A sync or a name change that succeeded, as the traced broker made it.
struct traced_call {
  std::string text;  // shown when a check fails
  std::optional<struct stat> synced;
  std::optional<name_change> change;
  std::optional<struct stat> changed;  // what change->from named at the call
};

std::vector<traced_call> trace_request(syscall_trace& trace, bool& replied) {
  std::vector<traced_call> calls;
  std::optional<traced_call> entered;
  replied = run_to_reply(trace, [&] {
    if (!trace.entering()) {
      if (entered && trace.result() == 0) {
        calls.push_back(*entered);
      }
      entered.reset();
      return;
    }
    entered.reset();
    if (std::optional<long> fd = trace.synced_descriptor()) {
      entered =
          traced_call{"sync " + trace.descriptor_path(*fd), trace.descriptor_status(*fd), {}, {}};
    } else if (std::optional<name_change> change = trace.changed_names()) {
      struct stat before {};
      entered = traced_call{change->kind + " " + change->from + " " + change->to, {}, change, {}};
      if (lstat(change->from.c_str(), &before) == 0) {
        entered->changed = before;
      }
    }
  });
  return calls;
}

TEST(Durability, TheNewFileIsSyncedBeforeItIsPublishedAndTheDirectoryBeforeTheReply) {
  struct {
    const char* change;
    std::string request;
  } const cases[] = {
      {"create", broker_test::create_request("d/f", "new content")},
      {"replace", broker_test::write_request("d/f", "old content", "new content")},
      {"delete", broker_test::delete_request("d/f", "old content")},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.change);
    const std::string change = one.change;
    temp_tree tree;
    tree.make_dir("d");
    if (change != "create") {
      tree.write("d/f", "old content");
    }
    const struct stat directory = status_of(tree.path("d"));
    const std::string target = tree.path("d/f");
    held_broker held(tree);
    ASSERT_TRUE(held.started);
    if (!held.trace.attached()) {
      GTEST_SKIP() << "tracing is not allowed here";
    }
    held.broker.send(one.request);
    bool replied = false;
    std::vector<traced_call> calls = trace_request(held.trace, replied);
    ASSERT_TRUE(replied);
    EXPECT_EQ(held.broker.next_reply(), ok());
    std::string shown;
    for (const traced_call& call : calls) {
      shown += "  " + call.text + "\n";
    }

    // The call that made the change: the new file linked or renamed to the
    // name, or the name removed.
    std::size_t made = calls.size();
    std::size_t last_change = calls.size();
    for (std::size_t i = 0; i < calls.size(); i++) {
      if (!calls[i].change) {
        continue;
      }
      last_change = i;
      bool removal = calls[i].change->kind == "unlink";
      if ((change == "delete") == removal &&
          (removal ? calls[i].change->from : calls[i].change->to) == target) {
        made = i;
      }
    }
    ASSERT_LT(made, calls.size()) << "no call made the change:\n" << shown;
    auto synced = [&](std::size_t from, std::size_t to, const struct stat& file) {
      for (std::size_t i = from; i < to; i++) {
        if (calls[i].synced && same_file(*calls[i].synced, file)) {
          return true;
        }
      }
      return false;
    };
    if (change != "delete") {
      ASSERT_TRUE(calls[made].changed.has_value()) << shown;
      EXPECT_TRUE(synced(0, made, *calls[made].changed))
          << "the new file was not synced before it was published:\n"
          << shown;
      // With the temporary name synced in its directory, btrfs drops that
      // name from its log at the publish; left there, a cut could bring it
      // back once the file has lost its real name.
      std::size_t file_sync = 0;
      for (std::size_t i = 0; i < made; i++) {
        if (calls[i].synced && same_file(*calls[i].synced, *calls[made].changed)) {
          file_sync = i;
        }
      }
      EXPECT_TRUE(synced(file_sync + 1, made, directory))
          << "the directory was not synced between the new file's sync and its publishing:\n"
          << shown;
    }
    EXPECT_TRUE(synced(last_change + 1, calls.size(), directory))
        << "the directory was not synced after its last change and before the reply:\n"
        << shown;
    EXPECT_EQ(tree.exists("d/f"), change != "delete");
    EXPECT_EQ(tree.names("d").size(), change != "delete" ? 1u : 0u) << "temporary files left";
    EXPECT_EQ(held.broker.finish(), 0);
  }
}

// Every name in d but temporary files, with its content and inode.
struct held_file {
  std::string content;
  ino_t inode;
  bool operator==(const held_file&) const = default;
};

void PrintTo(const held_file& file, std::ostream* out) {
  *out << "inode " << file.inode << " \"" << file.content << "\"";
}

std::map<std::string, held_file> contents(const temp_tree& tree) {
  std::map<std::string, held_file> found;
  for (const std::string& name : tree.names("d")) {
    if (!broker_test::is_temporary(name)) {
      found[name] = {tree.read("d/" + name), status_of(tree.path("d/" + name)).st_ino};
    }
  }
  return found;
}

// The file keeps its content and its one link under another name, and a
// new file of the same content takes its place: only the inode tells.
void swap_in_same_content(const temp_tree& tree) {
  ASSERT_EQ(rename(tree.path("d/f").c_str(), tree.path("d/aside").c_str()), 0);
  tree.write("d/other", "old content");
  ASSERT_EQ(rename(tree.path("d/other").c_str(), tree.path("d/f").c_str()), 0);
}

TEST(Recheck, ATreeChangedAtAHeldStepFailsTheWriteAndIsLeftAsItWas) {
  struct {
    const char* name;
    std::string request;
    // The step the broker is held at while the tree is changed: a step of
    // write_step, "lock" for the lock on the target, or "publish" for the
    // call that gives the new file the target's name, whichever it is.
    std::string held_at;
    std::function<void(const temp_tree&)> change;
    // Run if the broker goes on to publish the new file.
    std::function<void(const temp_tree&)> before_publishing;
  } const cases[] = {
      {"replace: the file rewritten in place while the new one is synced",
       broker_test::write_request("d/f", "old content", "new content"), "file sync",
       [](const temp_tree& tree) { tree.write("d/f", "changed!!!!"); }, nullptr},
      {"replace: the file moved aside for one of the same content while the new one is synced",
       broker_test::write_request("d/f", "old content", "new content"), "file sync",
       swap_in_same_content, nullptr},
      {"replace: a second link made to the file while the new one is synced",
       broker_test::write_request("d/f", "old content", "new content"), "file sync",
       [](const temp_tree& tree) {
         ASSERT_EQ(link(tree.path("d/f").c_str(), tree.path("d/g").c_str()), 0);
       },
       nullptr},
      {"delete: the file moved aside for one of the same content while it is locked",
       broker_test::delete_request("d/f", "old content"), "lock", swap_in_same_content, nullptr},
      {"create: a name that appears while the new file is synced and is gone before the link",
       broker_test::create_request("d/f", "new content"), "file sync",
       [](const temp_tree& tree) { tree.write("d/f", "intruder"); },
       [](const temp_tree& tree) { ASSERT_EQ(unlink(tree.path("d/f").c_str()), 0); }},
      // After the last check nothing but the publishing call itself can
      // notice: it must fail rather than overwrite, and take the temporary
      // file away with it.
      {"create: a name that appears after the last check, as the new file is published",
       broker_test::create_request("d/f", "new content"), "publish",
       [](const temp_tree& tree) { tree.write("d/f", "intruder"); }, nullptr},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    temp_tree tree;
    tree.make_dir("d");
    if (one.request.find("\t-1\t") == std::string::npos) {
      tree.write("d/f", "old content");
    }
    held_broker held(tree);
    ASSERT_TRUE(held.started);
    if (!held.trace.attached()) {
      GTEST_SKIP() << "tracing is not allowed here";
    }
    held.broker.send(one.request);
    std::optional<std::map<std::string, held_file>> changed;
    bool replied = run_to_reply(held.trace, [&] {
      if (!held.trace.entering()) {
        return;
      }
      std::optional<name_change> names = held.trace.changed_names();
      bool at_hold = one.held_at == "lock" ? held.trace.call() == SYS_flock
                     : one.held_at == "publish"
                         ? names && names->to == tree.path("d/f")
                         : broker_test::write_step(held.trace) == one.held_at;
      if (at_hold && !changed) {
        one.change(tree);
        changed = contents(tree);
      }
      if (changed && one.before_publishing && names && names->to == tree.path("d/f")) {
        one.before_publishing(tree);
      }
    });
    ASSERT_TRUE(replied);
    ASSERT_TRUE(changed.has_value()) << "the broker never reached " << one.held_at;
    EXPECT_EQ(held.broker.next_reply(), err());
    EXPECT_EQ(contents(tree), *changed);
    for (const std::string& name : tree.names("d")) {
      EXPECT_FALSE(broker_test::is_temporary(name)) << "left behind: " << name;
    }
    EXPECT_EQ(held.broker.finish(), 0);
  }
}

// The header line of an "A" payload.
std::string header_of(const std::optional<reply>& answer) {
  return answer && answer->ok ? answer->payload.substr(0, answer->payload.find('\n')) : "";
}

TEST(AssetIdentity, AChunkDuringWhichTheFileChangesIsRefusedAndTheNextOneSeesTheChange) {
  constexpr std::size_t size = 500000;
  constexpr std::size_t chunk = 196608;
  std::string content(size, 'a');
  temp_tree tree;
  tree.write("big", content);
  const struct stat big = status_of(tree.path("big"));
  broker_process broker({tree.root(), "--asset-readonly"});
  ASSERT_TRUE(broker.ready());
  std::string before = header_of(broker.ask(broker_test::asset_request("big", 0)));
  ASSERT_NE(before, "");

  syscall_trace trace(broker.pid());
  if (!trace.attached()) {
    GTEST_SKIP() << "tracing is not allowed here";
  }
  broker.send(broker_test::asset_request("big", chunk));
  bool changed = false;
  bool replied = run_to_reply(trace, [&] {
    // The first read of the file's data, or the reply if it comes first:
    // either way after the status query that the header shows.
    std::optional<long> fd = trace.read_descriptor();
    std::optional<struct stat> read_from = fd ? trace.descriptor_status(*fd) : std::nullopt;
    bool reading = read_from && same_file(*read_from, big);
    if (changed || !trace.entering() || !(reading || trace.replying())) {
      return;
    }
    // Same size, same inode, one link: only the identity tells. The time
    // is set, not left to the clock, so that it surely differs.
    int file = open(tree.path("big").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(file, -1);
    ASSERT_EQ(pwrite(file, "bbbb", 4, chunk + 10), 4);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(futimens(file, times), 0);
    close(file);
    content.replace(chunk + 10, 4, "bbbb");
    changed = true;
  });
  ASSERT_TRUE(replied);
  EXPECT_EQ(broker.next_reply(), err());

  std::optional<reply> again = broker.ask(broker_test::asset_request("big", chunk));
  std::string after = header_of(again);
  ASSERT_NE(after, "");
  EXPECT_NE(after, before);
  EXPECT_EQ(again->payload.substr(after.size() + 1), content.substr(chunk, chunk));
  EXPECT_EQ(broker.finish(), 0);
}

TEST(Listing, AFailedReadOfTheDirectoryFailsTheListing) {
  if (!syscall_trace::can_set_result()) {
    GTEST_SKIP() << "a call's result cannot be changed on this machine";
  }
  struct {
    const char* name;
    // Whether the read of the directory that this exit ends is made to fail,
    // given how many reads ended before it.
    std::function<bool(int reads_before, long result)> fails;
  } const cases[] = {
      {"the first read", [](int reads_before, long) { return reads_before == 0; }},
      {"the read that would report the end, after entries came",
       [](int reads_before, long result) { return reads_before > 0 && result == 0; }},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    temp_tree tree;
    tree.make_dir("d");
    for (const char* name : {"a", "b", "c"}) {
      tree.write(std::string("d/") + name, "x");
    }
    const struct stat directory = status_of(tree.path("d"));
    held_broker held(tree);
    ASSERT_TRUE(held.started);
    if (!held.trace.attached()) {
      GTEST_SKIP() << "tracing is not allowed here";
    }
    held.broker.send(broker_test::list_request("d"));
    int reads = 0;
    bool listing = false;
    bool failed = false;
    bool replied = run_to_reply(held.trace, [&] {
      if (held.trace.entering()) {
        std::optional<struct stat> read_from =
            held.trace.call() == SYS_getdents64
                ? held.trace.descriptor_status(static_cast<long>(held.trace.argument(0)))
                : std::nullopt;
        listing = read_from && same_file(*read_from, directory);
        return;
      }
      if (listing && !failed && one.fails(reads, held.trace.result())) {
        ASSERT_TRUE(held.trace.set_result(-EIO)) << "cannot change a result on this machine";
        failed = true;
      }
      reads += listing;
      listing = false;
    });
    ASSERT_TRUE(replied);
    ASSERT_TRUE(failed) << "the directory was not read as expected (" << reads << " reads)";
    EXPECT_EQ(held.broker.next_reply(), err());
    std::optional<reply> again = held.broker.ask(broker_test::list_request("d"));
    ASSERT_TRUE(again && again->ok);
    EXPECT_EQ(again->payload.size(), 9u) << "three records of three bytes";
    EXPECT_EQ(held.broker.finish(), 0);
  }
}

}  // namespace
