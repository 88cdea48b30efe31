// The broker ended by SIGTERM or SIGINT in the middle of a large write: it
// removes its temporary file before it dies, so that nothing but the names
// the test made is left, and the target holds its old or its new content.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using broker_test::broker_process;
using broker_test::temp_tree;

constexpr std::size_t large = 24u << 20;
const std::string bound = "33554432";

bool holds_temporary(const temp_tree& tree) {
  std::vector<std::string> names = tree.names("d");
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind(".tavrin-write-", 0) == 0; });
}

// How long one whole large replace takes here, so that the random moments
// of the cuts span the whole of one.
std::chrono::microseconds one_write(const std::string& old_content,
                                    const std::string& new_content) {
  temp_tree tree;
  tree.make_dir("d");
  tree.write("d/old", old_content);
  broker_process broker({tree.root(), bound});
  EXPECT_TRUE(broker.ready());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(broker.ask(broker_test::write_request("d/old", old_content, new_content)),
            broker_test::ok());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(broker.finish(), 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(took);
}

TEST(EndingSignals, ASignalAtARandomMomentOfALargeWriteLeavesNoTemporaryFile) {
  std::mt19937 random(broker_test::fresh_seed());
  const std::string old_content(large / 2, 'o');
  const std::string new_content(large, 'n');
  const auto whole = one_write(old_content, new_content);
  constexpr int cuts = 16;
  int cut_with_temporary = 0;
  for (int cut = 0; cut < cuts; cut++) {
    int number = cut % 2 == 0 ? SIGTERM : SIGINT;
    bool creating = (cut / 2) % 2 == 0;
    // Every other pair of cuts waits until the temporary file is there, so
    // that some cuts surely fall while it is being written.
    bool after_temporary = (cut / 4) % 2 == 1;
    SCOPED_TRACE("cut " + std::to_string(cut) + (number == SIGTERM ? " SIGTERM" : " SIGINT") +
                 (creating ? " create" : " replace") +
                 (after_temporary ? " once the temporary file is there" : " from the send"));
    temp_tree tree;
    tree.make_dir("d");
    tree.write("d/old", old_content);
    broker_process broker({tree.root(), bound});
    ASSERT_TRUE(broker.ready());
    std::string request = creating ? broker_test::create_request("d/new", new_content)
                                   : broker_test::write_request("d/old", old_content, new_content);
    std::thread sender([&] { broker.send(request); });
    auto start = std::chrono::steady_clock::now();
    if (after_temporary) {
      while (!holds_temporary(tree) && std::chrono::steady_clock::now() - start < whole * 4) {
        std::this_thread::yield();
      }
      cut_with_temporary += holds_temporary(tree) ? 1 : 0;
    }
    std::uniform_int_distribution<long> moment(0, whole.count() * (after_temporary ? 1 : 3) / 2);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ASSERT_EQ(kill(broker.pid(), number), 0);
    sender.join();
    EXPECT_EQ(broker.finish(), 128 + number) << "the signal ended the broker";

    std::vector<std::string> names = tree.names("d");
    std::sort(names.begin(), names.end());
    std::vector<std::string> made = {"old"};
    if (creating && tree.exists("d/new")) {
      made = {"new", "old"};
      EXPECT_TRUE(tree.read("d/new") == new_content) << "a created file holds all of its content";
    }
    EXPECT_EQ(names, made);
    std::string now = tree.read("d/old");
    EXPECT_TRUE(now == old_content || (!creating && now == new_content))
        << "d/old holds " << now.size() << " bytes, neither its old nor its new content";
  }
  EXPECT_GT(cut_with_temporary, 0) << "no cut fell while a temporary file was there";
}

}  // namespace
