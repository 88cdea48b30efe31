// The recogniser as the dictation session sees it: transcriber, analyzer,
// asset inventory, input queue and results sequence.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/error.hpp"

namespace tavrin::platform {

// One item of the analyzer's input: a buffer in the analyzer's format.
struct AnalyzerInput {
  std::unique_ptr<PcmBuffer> buffer;
};

struct InputQueueState;

// Producer end of the unbounded input queue: adding never blocks and never
// drops; once finished, the consumer sees the end after the queued items.
class InputBuilder {
 public:
  explicit InputBuilder(std::shared_ptr<InputQueueState> state);
  // False when the queue was finished or memory is short.
  bool add(AnalyzerInput input);
  void finish();

 private:
  std::shared_ptr<InputQueueState> state_;
};

// Consumer end, handed to the analyzer.
class InputSequence {
 public:
  explicit InputSequence(std::shared_ptr<InputQueueState> state);
  // Waits for the next item; empty once the queue is finished and drained.
  std::optional<AnalyzerInput> next();

 private:
  std::shared_ptr<InputQueueState> state_;
};

struct InputQueue {
  InputBuilder builder;
  InputSequence sequence;
};

InputQueue makeInputQueue();

struct TranscriptionResult {
  std::string text;
  bool isFinal = false;
};

// What waiting on the results sequence gives.
struct NextResult {
  enum class Kind { result, ended, failed, cancelled };
  Kind kind = Kind::ended;
  TranscriptionResult result;
  Error error;
};

// The transcriber's ordered results: one producer (the analyzer), one
// consumer. Results delivered before the end are all seen before it.
class ResultSequence {
 public:
  void deliver(TranscriptionResult result);
  void end();
  void fail(Error error);
  void cancel();
  // Waits for the next result or the end.
  NextResult next();

 private:
  void close(NextResult::Kind kind, Error error);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<TranscriptionResult> results_;
  std::optional<NextResult> ending_;
};

enum class Preset { progressiveTranscription };

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual ResultSequence& results() = 0;
};

using TranscriberList = std::vector<std::shared_ptr<Transcriber>>;

class Analyzer {
 public:
  virtual ~Analyzer() = default;
  // Analysis runs in the background once this returns without an error.
  virtual std::optional<Error> start(InputSequence input) = 0;
  // Called after the input queue was finished: returns once every queued
  // input has been analysed, its results delivered and the sequence ended.
  virtual std::optional<Error> finalizeAndFinishThroughEndOfInput() = 0;
};

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  virtual std::optional<Error> downloadAndInstall() = 0;
};

struct AssetQuery {
  std::unique_ptr<AssetInstallationRequest> request;  // none: nothing to install
  std::optional<Error> error;
};

// Speech services; locales are named by their BCP-47 identifiers.
class Speech {
 public:
  virtual ~Speech() = default;
  virtual std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale,
                                                       Preset preset) = 0;
  virtual std::vector<std::string> supportedLocales() = 0;
  virtual AssetQuery assetInstallationRequest(const TranscriberList& modules) = 0;
  virtual std::vector<std::string> reservedLocales() = 0;
  // The yes/no answer is of no interest to the caller.
  virtual std::optional<Error> reserve(const std::string& locale) = 0;
  virtual std::optional<AudioFormat> bestAvailableAudioFormat(const TranscriberList& modules) = 0;
  virtual std::unique_ptr<Analyzer> makeAnalyzer(const TranscriberList& modules) = 0;
  // The handler runs once, on a thread of the platform's, with 0 (not
  // determined), 1 (denied), 2 (restricted) or 3 (authorized).
  virtual void requestAuthorization(std::function<void(int status)> handler) = 0;
};

}  // namespace tavrin::platform
