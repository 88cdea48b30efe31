/*
 * Plays a Script back as the speech platform. ScriptedSpeech owns the script, and the
 * transcribers, analyzers and converters it hands out read it by reference, so it has to outlive
 * them. The analyzer's thread counts the inputs it reads and puts the results due at each count
 * into the transcriber's sequence, which the session reads. Finalization joins that thread, so the
 * input has to end first. Calls that go through logCall can also throw or pause at the line the
 * script names.
 */
#include "scripted_speech.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace tavrin::test {

using platform::Error;

// The newline is joined on first so that the line goes out in one write call. The analyzer's
// thread logs alongside the callers, and two calls could be split by another line.
void logLine(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
}

namespace {

// The flag is shared by the whole process, and exchange() comes last in the condition so that only
// a matching line uses it up. Later matches go on normally.
void throwIfDue(const Script& script, const std::string& line) {
  static std::atomic<bool> thrown{false};
  if (script.throwAt.empty() || script.throwAt != line || thrown.exchange(true))
    return;
  if (script.throwKind == "other")
    throw 7;
  throw std::runtime_error(script.throwText);
}

// The line is logged before the throw or the hold. A line named by both throws on its first call
// and holds on later ones, as the hold has no once-only flag.
void logCall(const Script& script, const std::string& line) {
  logLine(line);
  throwIfDue(script, line);
  if (script.holdAt.empty() || script.holdAt != line)
    return;
  logLine("hold " + line + " " + std::to_string(getpid()));
  char byte = 0;
  // Only an interrupted read is repeated, so a signal handler does not end the hold.
  while (read(script.holdFd, &byte, 1) < 0 && errno == EINTR) {
  }
  logLine("released " + line);
}

// A missing key gives nullopt, meaning no such failure, while an empty string still counts as one.
// A value that is no string throws.
std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
  if (!json.contains(key))
    return std::nullopt;
  return json[key].get<std::string>();
}

// "hex" gives a text as bytes, for texts that JSON cannot carry.
std::string resultText(const nlohmann::json& item) {
  if (!item.contains("hex"))
    return item.value("text", "");
  const std::string hex = item["hex"].get<std::string>();
  std::string bytes;
  // "c3a9" becomes the two bytes C3 and A9. Only whole pairs are taken, so the last digit of an
  // odd length is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<ScriptedResult> parseResults(const nlohmann::json& json, const char* key) {
  std::vector<ScriptedResult> results;
  for (const nlohmann::json& item : json.value(key, nlohmann::json::array()))
    results.push_back({item.value("after", 0), resultText(item), item.value("final", false)});
  return results;
}

// The session's call of results() is logged (and may throw); the analyzer
// feeds the same sequence through sequence().
class ScriptedTranscriber final : public platform::Transcriber {
 public:
  explicit ScriptedTranscriber(const Script& script) : script_(script) {}
  platform::ResultSequence& results() override {
    logCall(script_, "results");
    return results_;
  }
  platform::ResultSequence& sequence() { return results_; }

 private:
  const Script& script_;
  platform::ResultSequence results_;
};

class ScriptedAnalyzer final : public platform::Analyzer {
 public:
  ScriptedAnalyzer(const Script& script, std::shared_ptr<ScriptedTranscriber> transcriber)
      : script_(script), transcriber_(std::move(transcriber)) {}
  ~ScriptedAnalyzer() override {
    if (thread_.joinable())
      thread_.detach();
  }
  ScriptedAnalyzer(const ScriptedAnalyzer&) = delete;
  ScriptedAnalyzer& operator=(const ScriptedAnalyzer&) = delete;

  std::optional<Error> start(platform::InputSequence input) override {
    logCall(script_, "analyzer start");
    if (script_.startError)
      return Error{"Scripted", 3, *script_.startError};
    // The thread takes over the input sequence. A scripted start error returns before this, so
    // finalization then finds no thread to join.
    thread_ = std::thread([this, input = std::move(input)]() mutable { run(input); });
    return std::nullopt;
  }

  // Joining waits until run() has read the input to its end, delivered finalizeResults and ended
  // the sequence. A scripted error is therefore returned after those results, not instead of them.
  std::optional<Error> finalizeAndFinishThroughEndOfInput() override {
    logCall(script_, "finalize");
    if (thread_.joinable())
      thread_.join();
    if (script_.finalizeError)
      return Error{"Scripted", 4, *script_.finalizeError};
    return std::nullopt;
  }

 private:
  // Tests for equality because run() passes each count once, from 0 up, so a result goes out once.
  // With "after" 2 and endAfter 2 the text is delivered first and the sequence ends behind it.
  void deliverDue(int received) {
    for (const ScriptedResult& result : script_.results) {
      if (result.after == received)
        transcriber_->sequence().deliver({result.text, result.isFinal});
    }
    if (!script_.endKind.empty() && script_.endAfter == received) {
      if (script_.endKind == "fail")
        transcriber_->sequence().fail(Error{"Scripted", 5, script_.endText});
      else if (script_.endKind == "cancel")
        transcriber_->sequence().cancel();
      else
        transcriber_->sequence().end();
    }
  }

  // Count 0 is handled before the first read, so a result can come without audio. Samples 5, 8, -3
  // are logged as "input 3 5 -3"; without int16 data only the count appears. These lines use
  // logLine, so throwAt and holdAt do not act on them.
  void run(platform::InputSequence& input) {
    int received = 0;
    deliverDue(received);
    while (std::optional<platform::AnalyzerInput> item = input.next()) {
      const platform::PcmBuffer& buffer = *item->buffer;
      std::string line = "input " + std::to_string(buffer.frameLength());
      if (const int16_t* samples = buffer.int16ChannelData(); samples && buffer.frameLength() > 0)
        line += " " + std::to_string(samples[0]) + " " +
                std::to_string(samples[buffer.frameLength() - 1]);
      logLine(line);
      deliverDue(++received);
    }
    for (const ScriptedResult& result : script_.finalizeResults)
      transcriber_->sequence().deliver({result.text, result.isFinal});
    transcriber_->sequence().end();
  }

  const Script& script_;
  std::shared_ptr<ScriptedTranscriber> transcriber_;
  std::thread thread_;
};

class InstallRequest final : public platform::AssetInstallationRequest {
 public:
  explicit InstallRequest(std::optional<std::string> error) : error_(std::move(error)) {}
  std::optional<Error> downloadAndInstall() override {
    logLine("install");
    if (error_)
      return Error{"Scripted", 1, *error_};
    return std::nullopt;
  }

 private:
  std::optional<std::string> error_;
};

// Logs the sizes it was given, fails the chunks the script names, and
// converts the rest with the platform's converter.
class ScriptedConverter final : public platform::AudioConverter {
 public:
  ScriptedConverter(const Script& script, std::unique_ptr<platform::AudioConverter> real)
      : script_(script), real_(std::move(real)) {}

  platform::ConverterOutputStatus convert(platform::PcmBuffer& output, std::optional<Error>& error,
                                          const platform::ConverterInputBlock& input) override {
    // Counted before anything can fail, so the script's numbers are those of the calls:
    // convertErrorChunk 2 fails the second. The first call is 1, so the default 0 never matches.
    ++chunk_;
    platform::ConverterInputStatus status = platform::ConverterInputStatus::noDataNow;
    // Takes the input before the real converter does, to log its size: "convert 480 160" means 480
    // frames given and room for 160. A chunk that then fails is already consumed.
    const platform::PcmBuffer* first = input(output.frameCapacity(), status);
    logCall(script_, "convert " + std::to_string(first ? first->frameLength() : 0) + " " +
                         std::to_string(output.frameCapacity()));
    if (chunk_ == script_.convertErrorChunk) {
      error = Error{"Scripted", 2, script_.convertErrorText};
      return platform::ConverterOutputStatus::error;
    }
    if (chunk_ == script_.convertStatusErrorChunk)
      return platform::ConverterOutputStatus::error;
    // The chunk was already taken from the caller, so the block below hands it on once. Without
    // the flag, a converter that asks again would get the same samples twice.
    bool given = false;
    return real_->convert(
        output, error,
        [&](uint32_t, platform::ConverterInputStatus& again) -> const platform::PcmBuffer* {
          if (given || first == nullptr) {
            again = platform::ConverterInputStatus::noDataNow;
            return nullptr;
          }
          given = true;
          again = platform::ConverterInputStatus::haveData;
          return first;
        });
  }

 private:
  const Script& script_;
  std::unique_ptr<platform::AudioConverter> real_;
  int chunk_ = 0;
};

}  // namespace

// Missing keys leave a default. Text that is no JSON, a top level that is no object and a value of
// the wrong JSON type throw a json exception, which becomes nullopt.
std::optional<Script> parseScript(const std::string& text) {
  try {
    const nlohmann::json json = nlohmann::json::parse(text);
    Script script;
    script.locales = json.value("locales", script.locales);
    script.reserved = json.value("reserved", script.reserved);
    script.assetError = optionalText(json, "assetError");
    script.installRequest = json.value("installRequest", false);
    script.installError = optionalText(json, "installError");
    script.reserveError = optionalText(json, "reserveError");
    script.reserveThrows = optionalText(json, "reserveThrows");
    // Without the key the default format stays, null means that no format is available, and an
    // object sets the rate, 16000 if not given. A type other than float32 leaves the default
    // sample type.
    if (json.contains("format")) {
      if (json["format"].is_null()) {
        script.format.reset();
      } else {
        script.format->sampleRate = json["format"].value("rate", 16000.0);
        if (json["format"].value("type", "int16") == "float32")
          script.format->commonFormat = platform::SampleType::float32;
      }
    }
    script.startError = optionalText(json, "startError");
    script.converter = json.value("converter", script.converter);
    script.convertErrorChunk = json.value("convertErrorChunk", 0);
    script.convertErrorText = json.value("convertErrorText", script.convertErrorText);
    script.convertStatusErrorChunk = json.value("convertStatusErrorChunk", 0);
    script.results = parseResults(json, "results");
    script.endKind = json.value("endKind", "");
    script.endAfter = json.value("endAfter", 0);
    script.endText = json.value("endText", script.endText);
    script.finalizeResults = parseResults(json, "finalizeResults");
    script.finalizeError = optionalText(json, "finalizeError");
    script.authorization = json.value("authorization", 0);
    script.holdAt = json.value("holdAt", "");
    script.holdFd = json.value("holdFd", -1);
    script.throwAt = json.value("throwAt", "");
    script.throwKind = json.value("throwKind", script.throwKind);
    script.throwText = json.value("throwText", script.throwText);
    return script;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<platform::Transcriber> ScriptedSpeech::makeTranscriber(const std::string& locale,
                                                                       platform::Preset) {
  logCall(script_, "transcriber " + locale);
  return std::make_shared<ScriptedTranscriber>(script_);
}

std::vector<std::string> ScriptedSpeech::supportedLocales() {
  logCall(script_, "locales");
  return script_.locales;
}

// A scripted error goes before a request. With neither, the answer is empty.
platform::AssetQuery ScriptedSpeech::assetInstallationRequest(const platform::TranscriberList&) {
  logCall(script_, "asset query");
  if (script_.assetError)
    return {nullptr, Error{"Scripted", 6, *script_.assetError}};
  if (!script_.installRequest)
    return {};
  return {std::make_unique<InstallRequest>(script_.installError), std::nullopt};
}

std::vector<std::string> ScriptedSpeech::reservedLocales() {
  logCall(script_, "reserved");
  return script_.reserved;
}

std::optional<Error> ScriptedSpeech::reserve(const std::string& locale) {
  logCall(script_, "reserve " + locale);
  if (script_.reserveError)
    return Error{"Scripted", 7, *script_.reserveError};
  if (script_.reserveThrows)
    throw std::runtime_error(*script_.reserveThrows);
  return std::nullopt;
}

std::optional<platform::AudioFormat> ScriptedSpeech::bestAvailableAudioFormat(
    const platform::TranscriberList&) {
  logCall(script_, "format");
  return script_.format;
}

// The cast reaches sequence(), which takes results without logging a results() call. Only the
// first module gets them.
std::unique_ptr<platform::Analyzer> ScriptedSpeech::makeAnalyzer(
    const platform::TranscriberList& modules) {
  return std::make_unique<ScriptedAnalyzer>(
      script_,
      modules.empty() ? nullptr : std::dynamic_pointer_cast<ScriptedTranscriber>(modules.front()));
}

// The handler runs on another thread, before or after this returns. The status is copied, so that
// thread does not use this object.
void ScriptedSpeech::requestAuthorization(std::function<void(int status)> handler) {
  std::thread([handler = std::move(handler), status = script_.authorization] {
    handler(status);
  }).detach();
}

// The factory keeps a pointer to this object, which must outlive it. It gives null for "none" and
// also when the platform makes no converter for the two formats.
platform::ConverterFactory ScriptedSpeech::converterFactory() const {
  return [this](const platform::AudioFormat& from,
                const platform::AudioFormat& to) -> std::unique_ptr<platform::AudioConverter> {
    if (script_.converter == "none")
      return nullptr;
    auto real = platform::makeAudioConverter(from, to);
    if (!real)
      return nullptr;
    return std::make_unique<ScriptedConverter>(script_, std::move(real));
  };
}

}  // namespace tavrin::test
