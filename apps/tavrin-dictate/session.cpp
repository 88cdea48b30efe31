#include "session.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "output.hpp"

namespace tavrin {

namespace {

constexpr const char* kSessionDomain = "TavrinDictate";
constexpr size_t kChunkBytes = 3200;  // 1600 samples, 100 ms
constexpr std::chrono::milliseconds kResultsGrace{1000};

platform::AudioFormat inputFormat(double sampleRate) {
  return {platform::SampleType::int16, sampleRate, 1, true};
}

bool anyMatches(const std::vector<std::string>& identifiers, const std::string& wanted) {
  return std::find(identifiers.begin(), identifiers.end(), wanted) != identifiers.end();
}

// Blocks until the chunk is full or standard input has ended. A read error
// other than an interruption counts as the end; a descriptor left
// non-blocking by the parent is waited on rather than taken as the end.
size_t readChunk(std::array<unsigned char, kChunkBytes>& chunk) {
  size_t filled = 0;
  while (filled < chunk.size()) {
    const ssize_t got = read(STDIN_FILENO, chunk.data() + filled, chunk.size() - filled);
    if (got > 0) {
      filled += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd readable{STDIN_FILENO, POLLIN, 0};
      if (poll(&readable, 1, -1) >= 0 || errno == EINTR)
        continue;
    }
    break;
  }
  return filled;
}

// What the exception being handled says about itself; only called inside a
// handler.
std::string currentFailure() {
  try {
    throw;
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return "an unknown failure";
  }
}

// The error event for the exception being handled. One whose text cannot
// be built is not written, as one that cannot be serialised.
void emitCurrentFailure(const char* prefix) noexcept {
  try {
    emitError(prefix + currentFailure());
  } catch (...) {
  }
}

}  // namespace

std::optional<uint32_t> conversionCapacity(uint32_t inputFrames, double inputRate,
                                           double outputRate) {
  const double frames = static_cast<double>(inputFrames) * (outputRate / inputRate) + 1024;
  if (!std::isfinite(frames) || frames < 0 || frames >= 4294967296.0)
    return std::nullopt;
  return static_cast<uint32_t>(frames);
}

DictationSession::DictationSession(platform::Speech& speech,
                                   platform::ConverterFactory makeConverter,
                                   ProcessExit exitProcess)
    : speech_(speech),
      makeConverter_(std::move(makeConverter)),
      exitProcess_(std::move(exitProcess)) {}

void DictationSession::startAsync() {
  auto self = shared_from_this();
  auto setup = [self] {
    // Whatever setup throws is a setup failure like any other.
    std::optional<platform::Error> failure;
    bool pumping = false;
    try {
      failure = self->setupAndStart();
      if (!failure)
        pumping = self->startStdinPump();
    } catch (...) {
      emitCurrentFailure("speech setup failed: ");
      self->exitProcess_(1);
      return;
    }
    if (failure) {
      try {
        emitError("speech setup failed: " + failure->description);
      } catch (...) {
        // The message could not be built; the status still says it.
      }
      self->exitProcess_(1);
      return;
    }
    if (!pumping) {
      emitError("speech setup failed: the audio queue could not be started");
      self->exitProcess_(1);
    }
  };
  if (!platform::startTask(setup)) {
    emitError("speech setup failed: the setup task could not be started");
    exitProcess_(1);
  }
}

std::optional<platform::Error> DictationSession::setupAndStart() {
  transcriber = speech_.makeTranscriber(locale, platform::Preset::progressiveTranscription);
  const platform::TranscriberList modules{transcriber};

  platform::AssetQuery assets = speech_.assetInstallationRequest(modules);
  if (assets.error)
    return assets.error;
  if (assets.request) {
    if (std::optional<platform::Error> failure = assets.request->downloadAndInstall())
      return failure;
  }

  if (!anyMatches(speech_.supportedLocales(), locale))
    return platform::Error{kSessionDomain, 64, "locale " + locale + " unsupported"};

  if (!anyMatches(speech_.reservedLocales(), locale)) {
    if (std::optional<platform::Error> failure = speech_.reserve(locale))
      return failure;
  }

  std::optional<platform::AudioFormat> best = speech_.bestAvailableAudioFormat(modules);
  if (!best)
    return platform::Error{kSessionDomain, 65, "no compatible audio format"};
  analyzerFormat = best;

  // No converter means the audio is dropped; that is not a setup failure.
  if (makeConverter_)
    converter = makeConverter_(inputFormat(inputSampleRate), *analyzerFormat);

  platform::InputQueue input = platform::makeInputQueue();
  inputBuilder = input.builder;

  std::weak_ptr<DictationSession> weak = weak_from_this();
  recognitionTask = platform::startTask([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    // A results task that throws ends as one whose sequence failed; the
    // run goes on without further results.
    try {
      self->runResults();
    } catch (...) {
      emitCurrentFailure("transcriber stream error: ");
    }
  });
  if (!recognitionTask)
    return platform::Error{kSessionDomain, 66, "the results task could not be started"};

  analyzer = speech_.makeAnalyzer(modules);
  if (!analyzer)
    return platform::Error{kSessionDomain, 67, "no speech analyzer"};
  return analyzer->start(std::move(input.sequence));
}

void DictationSession::runResults() {
  if (!transcriber)
    return;
  platform::ResultSequence& results = transcriber->results();
  for (;;) {
    platform::NextResult next = results.next();
    if (next.kind == platform::NextResult::Kind::ended ||
        next.kind == platform::NextResult::Kind::cancelled)
      return;
    if (next.kind == platform::NextResult::Kind::failed) {
      emitError("transcriber stream error: " + next.error.description);
      return;
    }
    std::string combined;
    {
      std::lock_guard hold(stateLock);
      if (next.result.isFinal) {
        state.finalizedText += next.result.text;
        state.volatileText.clear();
      } else {
        state.volatileText = next.result.text;
      }
      combined = state.finalizedText + state.volatileText;
    }
    emit({{"type", std::string("interim")}, {"text", std::move(combined)}});
  }
}

bool DictationSession::startStdinPump() {
  std::weak_ptr<DictationSession> weak = weak_from_this();
  return queue.submit([weak] {
    if (auto self = weak.lock())
      self->runStdinPump();
  });
}

bool DictationSession::isStopped() {
  std::lock_guard hold(stateLock);
  return state.stopped;
}

void DictationSession::runStdinPump() {
  const platform::AudioFormat format = inputFormat(inputSampleRate);
  std::array<unsigned char, kChunkBytes> chunk{};
  if (isStopped())
    return;
  for (;;) {
    const size_t length = readChunk(chunk);
    if (length == 0) {
      stop();
      return;
    }
    const auto frames = static_cast<uint32_t>(length / 2);  // an odd last byte is not used
    if (frames > 0) {
      if (std::unique_ptr<platform::PcmBuffer> buffer = platform::PcmBuffer::make(format, frames)) {
        buffer->setFrameLength(frames);
        std::memcpy(buffer->int16ChannelData(), chunk.data(), size_t{frames} * 2);
        forwardBuffer(*buffer);
      }
    }
    if (isStopped())
      return;
  }
}

void DictationSession::forwardBuffer(const platform::PcmBuffer& buffer) {
  if (!converter || !analyzerFormat || !inputBuilder)
    return;
  const std::optional<uint32_t> capacity = conversionCapacity(
      buffer.frameLength(), buffer.format().sampleRate, analyzerFormat->sampleRate);
  if (!capacity)
    return;
  std::unique_ptr<platform::PcmBuffer> output =
      platform::PcmBuffer::make(*analyzerFormat, *capacity);
  if (!output)
    return;

  bool consumed = false;
  std::optional<platform::Error> failure;
  platform::ConverterOutputStatus status = platform::ConverterOutputStatus::error;
  try {
    status = converter->convert(
        *output, failure,
        [&consumed, &buffer](uint32_t,
                             platform::ConverterInputStatus& input) -> const platform::PcmBuffer* {
          if (consumed) {
            input = platform::ConverterInputStatus::noDataNow;
            return nullptr;
          }
          consumed = true;
          input = platform::ConverterInputStatus::haveData;
          return &buffer;
        });
  } catch (...) {
    // A converter that throws has failed on this chunk, as one that sets an
    // error: the chunk is dropped and the pump reads on.
    emitCurrentFailure("audio convert failed: ");
    return;
  }
  if (failure) {
    try {
      emitError("audio convert failed: " + failure->description);
    } catch (...) {
      // Not built, so not written; the pump goes on with the next chunk.
    }
    return;
  }
  if (status == platform::ConverterOutputStatus::error)
    return;
  // Queued audio waits in memory until the recogniser takes it; it should
  // not also hold the converter's headroom.
  output->shrinkToFrameLength();
  inputBuilder->add(platform::AnalyzerInput{std::move(output)});
}

void DictationSession::stop() {
  {
    std::lock_guard hold(stateLock);
    if (state.stopped)
      return;
    state.stopped = true;
  }
  std::weak_ptr<DictationSession> weak = weak_from_this();
  auto task = [weak] {
    if (auto self = weak.lock())
      self->runStopTask();
  };
  if (!platform::startTask(task))
    task();  // without a thread to spare, the pump's own thread finishes the run
}

bool DictationSession::finishRecognition() noexcept {
  try {
    if (inputBuilder)
      inputBuilder->finish();
    if (analyzer)
      return !analyzer->finalizeAndFinishThroughEndOfInput().has_value();
  } catch (...) {
    // A finalization that throws has failed, and is discarded as one that
    // reports an error.
  }
  return false;
}

void DictationSession::runStopTask() {
  const bool finalized = finishRecognition();
  // The results sequence has ended once finalization returned; waiting for
  // the results task lets its last results reach the text taken below. A
  // failed finalization may leave the sequence open, so that wait is bounded.
  if (recognitionTask) {
    if (finalized)
      recognitionTask->wait();
    else
      recognitionTask->waitFor(kResultsGrace);
  }
  try {
    std::string text;
    {
      std::lock_guard hold(stateLock);
      state.finalEmitted = true;
      text = state.finalizedText + state.volatileText;
    }
    emit({{"type", std::string("final")}, {"text", std::move(text)}});
  } catch (...) {
    // A final event that cannot be built is not written, as one that cannot
    // be serialised; the run still ends with "stopped" and status 0.
  }
  emitStoppedIfNeeded();
  exitProcess_(0);
}

void DictationSession::emitStoppedIfNeeded() {
  {
    std::lock_guard hold(stateLock);
    if (state.stoppedEmitted)
      return;
    state.stoppedEmitted = true;
  }
  try {
    emit({{"type", std::string("stopped")}});
  } catch (...) {
    // Not built, so not written: as a line that cannot be serialised.
  }
}

}  // namespace tavrin
