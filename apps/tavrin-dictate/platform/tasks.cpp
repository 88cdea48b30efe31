#include "platform/tasks.hpp"

#include <pthread.h>
#include <unistd.h>
#include <system_error>
#include <thread>
#include <utility>

namespace tavrin::platform {

namespace {

// An exception that leaves a task ends that task, not the whole process
// (which std::terminate would do, with a core and no status of ours). Work
// whose failure must still end its run, as the dictation session's tasks,
// catches its own exceptions and ends the run itself.
void runGuarded(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace

struct TaskState {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
};

TaskHandle::TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

void TaskHandle::wait() const {
  std::unique_lock hold(state_->lock);
  state_->changed.wait(hold, [this] { return state_->done; });
}

bool TaskHandle::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock hold(state_->lock);
  return state_->changed.wait_for(hold, timeout, [this] { return state_->done; });
}

std::optional<TaskHandle> startTask(std::function<void()> work) {
  std::shared_ptr<TaskState> state;
  try {
    state = std::make_shared<TaskState>();
    std::thread thread([state, work = std::move(work)] {
      runGuarded(work);
      std::lock_guard hold(state->lock);
      state->done = true;
      state->changed.notify_all();
    });
    thread.detach();
  } catch (...) {
    return std::nullopt;  // no thread, or no memory for one
  }
  return TaskHandle(std::move(state));
}

struct SerialQueueState {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::function<void()>> items;
  bool closed = false;
};

namespace {

void runSerialQueue(const std::shared_ptr<SerialQueueState>& state) {
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock hold(state->lock);
      state->changed.wait(hold, [&] { return state->closed || !state->items.empty(); });
      if (state->items.empty())
        return;
      item = std::move(state->items.front());
      state->items.pop_front();
    }
    runGuarded(item);
  }
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<SerialQueueState>()) {}

SerialQueue::~SerialQueue() {
  std::lock_guard hold(state_->lock);
  state_->closed = true;
  state_->changed.notify_all();
}

const std::string& SerialQueue::label() const {
  return label_;
}

bool SerialQueue::submit(std::function<void()> item) {
  std::lock_guard hold(state_->lock);
  if (!running_) {
    try {
      std::thread thread([state = state_] { runSerialQueue(state); });
      // Thread names are limited to 15 bytes; the label's start names it.
      pthread_setname_np(thread.native_handle(), label_.substr(0, 15).c_str());
      thread.detach();
    } catch (const std::system_error&) {
      return false;
    }
    running_ = true;
  }
  state_->items.push_back(std::move(item));
  state_->changed.notify_one();
  return true;
}

void runMainLoop() {
  for (;;)
    pause();
}

}  // namespace tavrin::platform
