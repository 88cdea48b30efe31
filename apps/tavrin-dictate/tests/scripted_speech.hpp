// A recogniser that follows a script instead of listening: each platform
// call logs one line to standard error, so that a test can see which calls
// were made and what audio arrived.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/speech.hpp"

namespace tavrin::test {

struct ScriptedResult {
  int after = 0;  // delivered once this many inputs have arrived
  std::string text;
  bool isFinal = false;
};

struct Script {
  std::vector<std::string> locales{"en-US"};
  std::vector<std::string> reserved;
  std::optional<std::string> assetError;    // the inventory query fails
  bool installRequest = false;              // a request comes back
  std::optional<std::string> installError;  // ... and fails
  std::optional<std::string> reserveError;
  std::optional<std::string> reserveThrows;  // reserve throws this instead
  std::optional<platform::AudioFormat> format = platform::AudioFormat{};
  std::optional<std::string> startError;
  std::string converter = "scripted";  // "scripted" or "none"
  int convertErrorChunk = 0;           // 1-based; sets an error object
  std::string convertErrorText = "scripted conversion failure";
  int convertStatusErrorChunk = 0;  // error status without an error object
  std::vector<ScriptedResult> results;
  // How the results sequence ends early: "fail", "cancel" or "end", once
  // endAfter inputs have arrived; otherwise it ends at finalization.
  std::string endKind;
  int endAfter = 0;
  std::string endText = "scripted stream failure";
  std::vector<ScriptedResult> finalizeResults;  // delivered during finalization
  std::optional<std::string> finalizeError;
  int authorization = 0;  // the status the authorization handler gets
  // The call whose log line equals holdAt then logs "hold <line> <pid>"
  // and waits until a byte or the end of input arrives on holdFd, so that a
  // test can act while the process is at that point.
  std::string holdAt;
  int holdFd = -1;
  // The first call whose log line equals throwAt throws, once it has
  // logged: a std::runtime_error with throwText, or with throwKind "other"
  // a value that is no std::exception.
  std::string throwAt;
  std::string throwKind = "std";
  std::string throwText = "scripted exception";
};

// Parses the JSON form of a script; empty on malformed input.
std::optional<Script> parseScript(const std::string& json);

class ScriptedSpeech final : public platform::Speech {
 public:
  explicit ScriptedSpeech(Script script) : script_(std::move(script)) {}

  std::shared_ptr<platform::Transcriber> makeTranscriber(const std::string& locale,
                                                         platform::Preset preset) override;
  std::vector<std::string> supportedLocales() override;
  platform::AssetQuery assetInstallationRequest(const platform::TranscriberList& modules) override;
  std::vector<std::string> reservedLocales() override;
  std::optional<platform::Error> reserve(const std::string& locale) override;
  std::optional<platform::AudioFormat> bestAvailableAudioFormat(
      const platform::TranscriberList& modules) override;
  std::unique_ptr<platform::Analyzer> makeAnalyzer(
      const platform::TranscriberList& modules) override;
  void requestAuthorization(std::function<void(int status)> handler) override;

  platform::ConverterFactory converterFactory() const;

 private:
  Script script_;
};

// One line on standard error, written whole.
void logLine(const std::string& line);

}  // namespace tavrin::test
