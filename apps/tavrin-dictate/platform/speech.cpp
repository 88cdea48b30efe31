/*
 * Carries audio buffers to the analyzer and transcription results back through two blocking
 * queues, each guarded by one mutex and one condition variable. Both ends of the input queue share
 * one InputQueueState, which lives as long as either end does, while a ResultSequence holds its
 * state itself and must outlive its callers.
 */
#include "platform/speech.hpp"

#include <new>
#include <utility>

namespace tavrin::platform {

struct InputQueueState {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<AnalyzerInput> items;
  bool finished = false;
};

InputBuilder::InputBuilder(std::shared_ptr<InputQueueState> state) : state_(std::move(state)) {}

bool InputBuilder::add(AnalyzerInput input) {
  std::lock_guard hold(state_->lock);
  // Tested under the same lock that finish() takes, so no item can slip in behind the end.
  if (state_->finished)
    return false;
  try {
    state_->items.push_back(std::move(input));
  } catch (const std::bad_alloc&) {
    return false;
  }
  state_->changed.notify_one();
  return true;
}

void InputBuilder::finish() {
  std::lock_guard hold(state_->lock);
  state_->finished = true;
  state_->changed.notify_all();
}

InputSequence::InputSequence(std::shared_ptr<InputQueueState> state) : state_(std::move(state)) {}

std::optional<AnalyzerInput> InputSequence::next() {
  std::unique_lock hold(state_->lock);
  state_->changed.wait(hold, [this] { return state_->finished || !state_->items.empty(); });
  // The wait is over, so an empty queue here means finished.
  if (state_->items.empty())
    return std::nullopt;
  AnalyzerInput input = std::move(state_->items.front());
  state_->items.pop_front();
  return input;
}

InputQueue makeInputQueue() {
  auto state = std::make_shared<InputQueueState>();
  return InputQueue{InputBuilder(state), InputSequence(state)};
}

void ResultSequence::deliver(TranscriptionResult result) {
  std::lock_guard hold(lock_);
  if (ending_)
    return;
  try {
    results_.push_back(std::move(result));
  } catch (const std::bad_alloc&) {
    return;  // a result that cannot be kept is lost; later ones still arrive
  }
  changed_.notify_one();
}

void ResultSequence::close(NextResult::Kind kind, Error error) {
  std::lock_guard hold(lock_);
  // The first ending stands: fail() followed by end() still reads as failed.
  if (ending_)
    return;
  ending_ = NextResult{kind, {}, std::move(error)};
  changed_.notify_all();
}

void ResultSequence::end() {
  close(NextResult::Kind::ended, {});
}

void ResultSequence::fail(Error error) {
  close(NextResult::Kind::failed, std::move(error));
}

void ResultSequence::cancel() {
  close(NextResult::Kind::cancelled, {});
}

NextResult ResultSequence::next() {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [this] { return ending_.has_value() || !results_.empty(); });
  // Queued results go out before the ending, even a cancelled one. The ending is copied, not
  // moved, so later calls return it again without waiting.
  if (results_.empty())
    return *ending_;
  NextResult next{NextResult::Kind::result, std::move(results_.front()), {}};
  results_.pop_front();
  return next;
}

}  // namespace tavrin::platform
