// Task threads, the serial work queue and the lock type the dictation helper
// runs on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin::platform {

// Non-recursive mutual exclusion; never held across a write or a platform call.
using UnfairLock = std::mutex;

struct TaskState;

// Lets a caller wait for a task to end; the task itself runs detached.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<TaskState> state);
  void wait() const;
  // False when the task was still running after the timeout.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<TaskState> state_;
};

// Runs work on a thread of its own. Empty when no thread could be started.
std::optional<TaskHandle> startTask(std::function<void()> work);

struct SerialQueueState;

// Runs submitted work items one after another, in submission order, on one
// thread of its own that is started by the first submission.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  // False when the queue's thread could not be started.
  bool submit(std::function<void()> item);

 private:
  std::string label_;
  std::shared_ptr<SerialQueueState> state_;
  bool running_ = false;
};

// Keeps the calling thread waiting; other threads end the process.
void runMainLoop();

}  // namespace tavrin::platform
