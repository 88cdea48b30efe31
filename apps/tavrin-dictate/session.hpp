// One dictation run: recogniser setup, the results task, the stdin pump with
// its conversion hand-off, and the stop sequence.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.hpp"
#include "platform/error.hpp"
#include "platform/speech.hpp"
#include "platform/tasks.hpp"

namespace tavrin {

// Frames of the converter's output buffer for an input of inputFrames at
// inputRate converted to outputRate; empty when it does not fit 32 bits.
std::optional<uint32_t> conversionCapacity(uint32_t inputFrames, double inputRate,
                                           double outputRate);

// Ends the process with a status; the helper's is std::exit. One that returns
// lets an in-process caller see a run to its end: the task that called it
// then simply ends.
using ProcessExit = std::function<void(int status)>;

class DictationSession : public std::enable_shared_from_this<DictationSession> {
 public:
  DictationSession(
      platform::Speech& speech, platform::ConverterFactory makeConverter,
      ProcessExit exitProcess = [](int status) { std::exit(status); });

  // Starts the setup task and returns at once; a failed setup ends the
  // process with status 1.
  void startAsync();
  std::optional<platform::Error> setupAndStart();
  // False when the work queue could not take the pump.
  bool startStdinPump();
  void forwardBuffer(const platform::PcmBuffer& buffer);
  void stop();
  void emitStoppedIfNeeded();

 private:
  struct State {
    std::string finalizedText;
    std::string volatileText;
    bool finalEmitted = false;
    bool stopped = false;
    bool stoppedEmitted = false;
  };

  void runResults();
  void runStdinPump();
  void runStopTask();
  // Ends the input and waits for the analyzer; false when that failed.
  bool finishRecognition() noexcept;
  bool isStopped();

  platform::Speech& speech_;
  platform::ConverterFactory makeConverter_;
  ProcessExit exitProcess_;

  const std::string locale = "en-US";
  const double inputSampleRate = 16000;
  platform::SerialQueue queue{"tavrin.dictate.audio"};
  std::unique_ptr<platform::Analyzer> analyzer;
  std::shared_ptr<platform::Transcriber> transcriber;
  std::optional<platform::InputBuilder> inputBuilder;
  std::optional<platform::TaskHandle> recognitionTask;
  std::optional<platform::AudioFormat> analyzerFormat;
  std::unique_ptr<platform::AudioConverter> converter;
  platform::UnfairLock stateLock;
  State state;
};

}  // namespace tavrin
