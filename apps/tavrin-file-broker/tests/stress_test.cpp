// The broker against other processes changing the tree: a symbolic-link
// race, several brokers incrementing one counter, and SIGKILL mid-write.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "trace.hpp"

namespace {

using broker_test::broker_process;
using broker_test::fresh_seed;
using broker_test::reply;
using broker_test::temp_tree;

TEST(Race, SwappingADirectoryForASymlinkNeverLeaksOutsideBytes) {
  constexpr int batches = 20;
  constexpr int batch_size = 100;  // two requests each: a read and a listing
  temp_tree outer;
  outer.make_dir("root");
  outer.make_dir("root/d");
  outer.write("root/d/f", "inside");
  outer.make_dir("outside");
  outer.write("outside/f", "OUTSIDE SECRET");
  outer.write("outside/only-outside", "x");
  outer.make_symlink(outer.path("outside"), "root/spare");

  std::atomic<bool> done{false};
  std::atomic<long> swaps{0};
  std::string d = outer.path("root/d");
  std::string spare = outer.path("root/spare");
  std::string aside = outer.path("aside");
  std::thread swapper([&] {
    while (!done.load()) {
      // Atomically exchanges the directory and the link under their names;
      // where the file system cannot, three renames do it less tidily.
      if (renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0 ||
          (rename(d.c_str(), aside.c_str()) == 0 && rename(spare.c_str(), d.c_str()) == 0 &&
           rename(aside.c_str(), spare.c_str()) == 0)) {
        swaps++;
      }
    }
  });

  broker_process broker({outer.path("root")});
  ASSERT_TRUE(broker.ready());
  int served = 0;
  int refused = 0;
  for (int batch = 0; batch < batches; batch++) {
    std::string requests;
    for (int i = 0; i < batch_size; i++) {
      requests += "R\td/f\nL\td\n";
    }
    broker.send(requests);
    for (int i = 0; i < 2 * batch_size; i++) {
      std::optional<reply> answer = broker.next_reply();
      ASSERT_TRUE(answer.has_value()) << "the broker stopped answering";
      if (!answer->ok) {
        refused++;
        continue;
      }
      served++;
      if (i % 2 == 0) {
        ASSERT_EQ(answer->payload, "inside");
      } else {
        ASSERT_EQ(answer->payload, std::string("Ff\0", 3));
      }
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(served + refused, 2 * batches * batch_size);
  EXPECT_GT(swaps.load(), 0) << "the tree never changed: nothing was raced";
  std::printf("race: %d served, %d refused, %ld swaps\n", served, refused, swaps.load());
}

// The counter's value, or -1 when the payload is not a number.
long parse_counter(const std::string& payload) {
  if (payload.empty() || payload.find_first_not_of("0123456789") != std::string::npos) {
    return -1;
  }
  return std::stol(payload);
}

TEST(Race, SeveralBrokersIncrementingOneFileLoseNoUpdate) {
  constexpr int brokers = 4;
  constexpr int attempts = 120;  // each: one read, one conditional write
  temp_tree tree;
  tree.write("counter", "0");
  std::vector<int> successes(brokers, 0);
  std::vector<int> bad_payloads(brokers, 0);
  std::vector<std::thread> clients;
  for (int b = 0; b < brokers; b++) {
    clients.emplace_back([&, b] {
      broker_process broker({tree.root()});
      if (!broker.ready()) {
        bad_payloads[b]++;
        return;
      }
      for (int i = 0; i < attempts; i++) {
        std::optional<reply> current = broker.ask(broker_test::read_request("counter"));
        if (!current || !current->ok) {
          continue;  // caught between a rename and the next open: retry
        }
        long value = parse_counter(current->payload);
        if (value < 0) {
          bad_payloads[b]++;
          continue;
        }
        std::optional<reply> written = broker.ask(
            broker_test::write_request("counter", current->payload, std::to_string(value + 1)));
        if (written && written->ok && written->payload.empty()) {
          successes[b]++;
        }
      }
      broker.finish();
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  int total = 0;
  for (int b = 0; b < brokers; b++) {
    EXPECT_EQ(bad_payloads[b], 0) << "broker " << b;
    total += successes[b];
  }
  EXPECT_GE(total, 1);
  EXPECT_EQ(parse_counter(tree.read("counter")), total);
  EXPECT_EQ(tree.names(""), std::vector<std::string>{"counter"}) << "temporary files left";
  std::printf("counter: %d increments over %d attempts\n", total, brokers * attempts);
}

// Generation n of the large file: every byte depends on n and position.
std::string generation(int n, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; i++) {
    content[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(n) * 31) % 251);
  }
  return content;
}

TEST(Crash, SigkillDuringAReplaceLeavesTheOldOrTheNewContent) {
  constexpr std::size_t size = 4 << 20;
  constexpr int rounds = 16;
  temp_tree tree;
  tree.write("big", generation(0, size));
  std::mt19937 random(fresh_seed());

  int current = 0;
  long full_write_us = 0;
  int kept_old = 0;
  int got_new = 0;
  for (int round = 0; round < rounds; round++) {
    std::string old_content = generation(current, size);
    std::string new_content = generation(current + 1, size);
    broker_process broker({tree.root(), std::to_string(size)});
    ASSERT_TRUE(broker.ready());
    std::string request = broker_test::write_request("big", old_content, new_content);
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { broker.send(request); });
    if (round == 0) {
      // An undisturbed write first, to learn how long the window to hit is.
      std::optional<reply> answer = broker.next_reply();
      ASSERT_TRUE(answer && answer->ok);
      full_write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    } else {
      long delay = std::uniform_int_distribution<long>(0, full_write_us + 1)(random);
      struct timespec pause {
        delay / 1000000, (delay % 1000000) * 1000
      };
      nanosleep(&pause, nullptr);
      broker.kill_now();
    }
    sender.join();
    broker.finish();
    std::string after = tree.read("big");
    if (after == new_content) {
      got_new++;
      current++;
    } else {
      ASSERT_TRUE(after == old_content) << "round " << round << ": neither old nor new content";
      kept_old++;
    }
  }
  std::printf("crash: %d rounds kept the old content, %d have the new (write %ld us)\n", kept_old,
              got_new, full_write_us);
}

// The text of /proc/PID/<what>, empty when it cannot be read.
std::string proc_text(pid_t pid, const char* what) {
  std::string text;
  int fd = open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return text;
  }
  char buffer[1024];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  if (got > 0) {
    text.assign(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// Stops the broker and tells what it was doing from /proc/PID/syscall: the
// system call it was in or had just finished, or its own code ("user").
std::string stop_and_look(pid_t pid) {
  static const std::map<long, const char*> names = {
      {SYS_read, "read"},        {SYS_write, "write"},     {SYS_fsync, "fsync"},
      {SYS_linkat, "link"},      {SYS_unlinkat, "unlink"}, {SYS_openat, "open"},
      {SYS_close, "close"},      {SYS_flock, "flock"},     {SYS_fchmod, "fchmod"},
      {SYS_lseek, "lseek"},      {SYS_fstat, "fstat"},     {SYS_newfstatat, "fstatat"},
      {SYS_renameat2, "rename"},
#ifdef SYS_renameat
      {SYS_renameat, "rename"},
#endif
      {SYS_mmap, "memory"},      {SYS_munmap, "memory"},   {SYS_brk, "memory"},
  };
  if (kill(pid, SIGSTOP) != 0) {
    return "gone";
  }
  // A system call that cannot be interrupted (a sync) finishes first; the
  // stop then shows the call it returned from.
  for (;;) {
    char state = broker_test::process_state(pid);
    if (state == 'T' || state == 't' || state == 'Z' || state == 0) {
      break;
    }
    sched_yield();
  }
  std::string text = proc_text(pid, "syscall");
  if (text.rfind("-1", 0) == 0) {
    return "user";
  }
  if (text.empty() || text.find_first_not_of("0123456789") == 0) {
    return "unknown";
  }
  auto known = names.find(std::stol(text));
  return known != names.end() ? known->second : "syscall " + text.substr(0, text.find(' '));
}

// One step of a write to kill the broker at, as write_step names it: just
// before its first call runs, or just after that call returned.
struct kill_point {
  std::string name;
  bool after;
  std::string label() const { return (after ? "after " : "before ") + name; }
};

// The steps a write of this kind makes, each before and after.
std::vector<kill_point> kill_points(bool creating, bool empty) {
  std::vector<std::string> names;
  if (!empty) {
    names.push_back("write");
  }
  names.push_back("file sync");
  if (creating) {
    names.insert(names.end(), {"link", "unlink"});
  } else {
    names.insert(names.end(), {"fchmod", "rename"});
  }
  names.push_back("directory sync");
  std::vector<kill_point> steps;
  for (const std::string& name : names) {
    steps.push_back({name, false});
    steps.push_back({name, true});
  }
  return steps;
}

// Lets the held broker run call by call and kills it at the point; also
// kills it when it reaches its reply first. Tells where.
std::string kill_at(broker_test::syscall_trace& trace, const kill_point& point) {
  bool in_step = false;
  while (trace.next()) {
    if (!trace.entering()) {
      if (in_step && point.after) {
        trace.kill_now();
        return point.label();
      }
      continue;
    }
    std::string step = broker_test::write_step(trace);
    if (step == "reply") {
      trace.kill_now();
      return "before the reply";
    }
    in_step = step == point.name;
    if (in_step && !point.after) {
      trace.kill_now();
      return point.label();
    }
  }
  return "trace lost";
}

// Content n of a given size: different for every n, so that old and new
// never pass for each other. Eight bytes at a time from a mixing function,
// cheap enough for megabytes per round in a sanitized build.
std::string version(unsigned n, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    std::uint64_t x = (static_cast<std::uint64_t>(n) << 40) ^ at;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
    std::memcpy(content.data() + at, &x, std::min<std::size_t>(8, size - at));
  }
  return content;
}

// The state of one target: its content, or nothing when absent.
using target_state = std::optional<std::string>;

target_state current_state(const temp_tree& tree, const std::string& target) {
  if (!tree.exists(target)) {
    return std::nullopt;
  }
  return tree.read(target);
}

struct crash_round {
  std::string target;
  bool creating = false;
  target_state old_state;
  std::string new_content;
  pid_t pid = -1;
  std::string reply;  // what the broker wrote before it died
};

// Judges what a killed write left and clears its temporary files, so that
// the next round starts from a tree that holds only the targets. Returns
// "old", "new" or what is wrong.
std::string judge_and_clean(const temp_tree& tree, const std::vector<std::string>& targets,
                            const crash_round& round) {
  target_state after = current_state(tree, round.target);
  bool is_new = after == target_state(round.new_content);
  bool is_old = after == round.old_state;
  if (round.reply == "OK 0\n" && !is_new) {
    return "answered OK but the target does not hold the new content";
  }
  if (!is_new && !is_old) {
    return after ? "a partial or foreign content of " + std::to_string(after->size()) + " bytes"
                 : "the old file is gone";
  }
  if (round.reply != "" && round.reply != "OK 0\n") {
    return "an unexpected reply: " + round.reply;
  }
  struct stat target_status {};
  bool present = lstat(tree.path(round.target).c_str(), &target_status) == 0;
  if (present && !S_ISREG(target_status.st_mode)) {
    return "the target is not a regular file";
  }
  const std::string expected_temporary = ".tavrin-write-" + std::to_string(round.pid) + "-1";
  std::string target_dir = round.target.find('/') == std::string::npos
                               ? ""
                               : round.target.substr(0, round.target.rfind('/'));
  for (const std::string dir : {"", "d"}) {
    for (const std::string& name : tree.names(dir)) {
      std::string relative = dir.empty() ? name : dir + "/" + name;
      if (std::find(targets.begin(), targets.end(), relative) != targets.end() || relative == "d") {
        continue;
      }
      if (name != expected_temporary || dir != target_dir) {
        return "an unexpected name was left: " + relative;
      }
      struct stat status {};
      if (lstat(tree.path(relative).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return "the temporary file is not a regular file";
      }
      // Killed between the link and the removal of the temporary name, a
      // create leaves the name as a second link to the complete new file.
      bool second_link = status.st_nlink == 2 && present && round.creating && is_new &&
                         status.st_ino == target_status.st_ino;
      if (status.st_nlink != 1 && !second_link) {
        return "the temporary file has " + std::to_string(status.st_nlink) + " links";
      }
      std::string partial = tree.read(relative);
      if (round.new_content.compare(0, partial.size(), partial) != 0) {
        return "the temporary file holds something other than the new content";
      }
      if (unlink(tree.path(relative).c_str()) != 0) {
        return "cannot remove the temporary file";
      }
    }
  }
  if (present && target_status.st_nlink > 2) {
    return "the target has " + std::to_string(target_status.st_nlink) + " links";
  }
  return is_new ? "new" : "old";
}

TEST(Crash, SigkillAtRandomPointsOfCreatesAndReplacesLeavesOldOrNewContent) {
  constexpr int writes = 200;
  // Sizes from empty to a few MiB, so that kills land in every step of a
  // write: the payload read, the temporary file's write and sync, the link
  // or rename, the directory's sync.
  constexpr std::size_t classes[][2] = {
      {0, 0}, {1, 4096}, {64 << 10, 512 << 10}, {1 << 20, 3 << 20}};
  constexpr int class_count = 4;
  const std::string bound = std::to_string(4 << 20);
  const std::vector<std::string> targets = {"a", "b", "c", "d/e", "d/f", "d/g"};
  temp_tree tree;
  tree.make_dir("d");
  std::mt19937 random(fresh_seed());
  auto pick = [&](std::size_t from, std::size_t to) {
    return std::uniform_int_distribution<std::size_t>(from, to)(random);
  };
  auto since = [](std::chrono::steady_clock::time_point from) {
    return std::max<long>(1, std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - from)
                                 .count());
  };

  // Per size: a whole undisturbed write, and its part after the input.
  long whole_us[class_count] = {};
  long tail_us[class_count] = {};
  std::map<std::string, int> outcomes;
  std::map<std::string, int> caught;
  std::map<std::string, int> aimed;    // traced kills by the step they aimed at
  std::map<std::string, int> reached;  // and by where they landed
  bool tracing_refused = false;
  int creates = 0;
  for (int n = 0; n < writes; n++) {
    crash_round round;
    round.target = targets[pick(0, targets.size() - 1)];
    round.creating = pick(0, 1) == 0;
    // Bring the target into the state the request expects.
    if (round.creating && tree.exists(round.target)) {
      ASSERT_EQ(unlink(tree.path(round.target).c_str()), 0);
    } else if (!round.creating && !tree.exists(round.target)) {
      tree.write(round.target, version(2 * n + 2, pick(0, 8192)), 0644);
    }
    round.old_state = current_state(tree, round.target);
    std::size_t size_class = pick(0, class_count - 1);
    round.new_content = version(2 * n + 1, pick(classes[size_class][0], classes[size_class][1]));
    creates += round.creating;

    broker_process broker({tree.root(), bound});
    ASSERT_TRUE(broker.ready());
    round.pid = broker.pid();
    std::string request =
        round.creating
            ? broker_test::create_request(round.target, round.new_content)
            : broker_test::write_request(round.target, *round.old_state, round.new_content);
    // How this write ends: run whole (the first of its size, to learn the
    // windows to hit), killed at one of its steps under trace, or killed
    // after a random delay.
    enum {
      whole,
      at_a_step,
      anywhere,
      after_input
    } how = whole_us[size_class] == 0 ? whole : static_cast<decltype(whole)>(pick(1, 3));
    std::optional<broker_test::syscall_trace> trace;
    if (how == at_a_step) {
      trace.emplace(round.pid);
      if (!trace->attached()) {
        how = anywhere;
        tracing_refused = true;
      }
    }
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { broker.send(request); });
    std::string where;
    if (how == whole) {
      sender.join();
      broker.wait_until_input_taken();
      auto taken = std::chrono::steady_clock::now();
      std::optional<reply> answer = broker.next_reply();
      ASSERT_TRUE(answer && answer->ok) << "write " << n;
      whole_us[size_class] = since(start);
      tail_us[size_class] = since(taken);
      round.reply = "OK 0\n";
      caught["not killed (first of its size)"]++;
    } else if (how == at_a_step) {
      std::vector<kill_point> points = kill_points(round.creating, round.new_content.empty());
      // The step aimed at least often so far, so that every one is tried.
      const kill_point& point = *std::min_element(
          points.begin(), points.end(),
          [&](const auto& x, const auto& y) { return aimed[x.label()] < aimed[y.label()]; });
      aimed[point.label()]++;
      std::string landed = kill_at(*trace, point);
      reached[landed]++;
      where = "traced, " + landed;
    } else {
      // Timed kills aim anywhere in the request, payload transfer included,
      // or after its last byte was taken, spread evenly over each decade of
      // delay so that the short steps are hit as well as the syncs.
      long delay = 0;
      if (how == anywhere) {
        delay = std::uniform_int_distribution<long>(0, whole_us[size_class])(random);
      } else {
        sender.join();
        broker.wait_until_input_taken();
        double longest = std::log(static_cast<double>(tail_us[size_class]) + 10.0);
        delay = static_cast<long>(
            std::exp(std::uniform_real_distribution<double>(0.0, longest)(random)));
      }
      struct timespec pause {
        delay / 1000000, (delay % 1000000) * 1000
      };
      nanosleep(&pause, nullptr);
      where = "timed, in " + stop_and_look(round.pid);
      broker.kill_now();
    }
    if (sender.joinable()) {
      sender.join();
    }
    broker.finish();
    if (round.reply.empty()) {
      round.reply = broker.rest();
      caught[round.reply.empty() ? where : "after the reply"]++;
    }
    std::string outcome = judge_and_clean(tree, targets, round);
    ASSERT_TRUE(outcome == "old" || outcome == "new")
        << "write " << n << " (" << (round.creating ? "create " : "replace ") << round.target
        << ", " << round.new_content.size() << " bytes): " << outcome;
    outcomes[outcome + (round.reply.empty() ? ", no reply" : ", answered")]++;
  }
  std::printf("crash: %d writes, %d of them creates\n", writes, creates);
  for (const auto& [outcome, count] : outcomes) {
    std::printf("  %s: %d\n", outcome.c_str(), count);
  }
  for (const auto& [where, count] : caught) {
    std::printf("  stopped: %s: %d\n", where.c_str(), count);
  }
  if (tracing_refused) {
    std::printf("  kill points not checked: tracing is not allowed here\n");
    return;
  }
  for (const auto& [point, tries] : aimed) {
    EXPECT_GT(reached[point], 0) << "no traced write reached its step, " << point << ", in "
                                 << tries << " tries";
  }
  EXPECT_EQ(aimed.size(), 14u) << "not every step was aimed at";
}

// One random request, well or badly formed, from pieces that reach every
// branch of the parser and the path rules.
std::string random_request(std::mt19937& random) {
  static const std::vector<std::string> letters = {"R", "L", "W", "A", "X", "r", ""};
  static const std::vector<std::string> paths = {"f",
                                                 "d/f",
                                                 "d",
                                                 "",
                                                 "out/secret",
                                                 "out",
                                                 ".git/config",
                                                 "d/.env",
                                                 "../x",
                                                 "d//f",
                                                 "/f",
                                                 "d/",
                                                 "new",
                                                 "d/new",
                                                 "a:b",
                                                 "d\\f",
                                                 std::string(300, 'p'),
                                                 "f\r",
                                                 "big"};
  static const std::vector<std::string> numbers = {
      "0", "1",  "5",  "-1",        "-2",         "",          " 3",        "+2",
      "x", "64", "65", "000000003", "1234567890", "104857600", "104857601", "3\r"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  if (chance(50)) {
    // Well formed, so that the file operations run too.
    static const std::vector<std::string> good = {"f", "d/f", "big", "new", "d/new", "d"};
    std::string path = pick(good);
    switch (std::uniform_int_distribution<int>(0, 4)(random)) {
      case 0:
        return "R\t" + path + "\n";
      case 1:
        return "L\t" + (chance(50) ? path : "") + "\n";
      case 2:
        return "A\t" + path + "\t" + std::to_string(random() % 70) + "\n";
      case 3:
        return broker_test::create_request(path, std::string(random() % 8, 'n'));
      default:
        return broker_test::write_request(path, chance(50) ? "12345" : "abc",
                                          std::string(random() % 8, 'w'));
    }
  }
  std::string request = pick(letters) + (chance(90) ? "\t" : " ") + pick(paths);
  int fields = std::uniform_int_distribution<int>(0, 3)(random);
  for (int i = 0; i < fields; i++) {
    request += "\t" + pick(numbers);
  }
  if (chance(3)) {
    request.insert(request.size() / 2, 1, '\0');
  }
  if (chance(97)) {
    request += "\n";
  }
  if (chance(40)) {
    std::size_t payload = std::uniform_int_distribution<std::size_t>(0, 12)(random);
    for (std::size_t i = 0; i < payload; i++) {
      request += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    }
  }
  return request;
}

TEST(Fuzz, RandomRequestsGetWholeRepliesAndNeverReachOutside) {
  constexpr int brokers = 60;
  constexpr int requests = 40;
  temp_tree outer;
  outer.make_dir("root");
  outer.make_dir("root/d");
  outer.write("root/f", "12345");
  outer.write("root/d/f", "abc");
  outer.write("root/big", std::string(65, 'b'));
  outer.make_dir("outside");
  outer.write("outside/secret", "OUTSIDE");
  outer.make_symlink(outer.path("outside"), "root/out");
  std::mt19937 random(fresh_seed());

  int answered = 0;
  int served = 0;
  for (int b = 0; b < brokers; b++) {
    std::vector<std::string> arguments{outer.path("root")};
    if (b % 3 == 0) {
      arguments.push_back("--asset-readonly");
    } else if (b % 3 == 1) {
      arguments.push_back("64");
    }
    std::string input;
    for (int i = 0; i < requests; i++) {
      input += random_request(random);
    }
    broker_process broker(arguments);
    ASSERT_TRUE(broker.ready());
    broker.send(input);
    broker.close_input();
    while (std::optional<reply> answer = broker.next_reply()) {
      ASSERT_EQ(answer->payload.find("OUTSIDE"), std::string::npos);
      answered++;
      served += answer->ok;
    }
    ASSERT_EQ(broker.finish(), 0) << "broker " << b;
    EXPECT_EQ(broker.rest(), "") << "broker " << b << ": a partial or malformed reply";
    EXPECT_EQ(broker.errors(), "") << "broker " << b;
  }
  EXPECT_EQ(outer.names("outside"), std::vector<std::string>{"secret"});
  EXPECT_EQ(outer.read("outside/secret"), "OUTSIDE");
  std::printf("fuzz: %d replies, %d of them OK, from %d brokers\n", answered, served, brokers);
}

}  // namespace
