// Task threads and the serial work queue.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "platform/tasks.hpp"

namespace tavrin::platform {
namespace {

// Without a guard, the exception would end the whole test process.
TEST(Tasks, ExceptionEndsOnlyItsTask) {
  const std::optional<TaskHandle> task = startTask([] { throw std::runtime_error("lost"); });
  ASSERT_TRUE(task.has_value());
  task->wait();
  std::promise<int> ran;
  const std::optional<TaskHandle> next = startTask([&ran] { ran.set_value(7); });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ran.get_future().get(), 7);
}

TEST(Tasks, QueueRunsTheItemAfterOneThatThrew) {
  SerialQueue queue("tavrin.test");
  std::promise<int> ran;
  ASSERT_TRUE(queue.submit([] { throw std::runtime_error("lost"); }));
  ASSERT_TRUE(queue.submit([&ran] { ran.set_value(8); }));
  EXPECT_EQ(ran.get_future().get(), 8);
}

}  // namespace
}  // namespace tavrin::platform
