// The broker against other processes changing the tree: a symbolic-link
// race, several brokers incrementing one counter, and SIGKILL mid-write.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using broker_test::broker_process;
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

// A new seed each run, printed so that a failing run can be replayed.
unsigned fresh_seed() {
  unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  return seed;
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
