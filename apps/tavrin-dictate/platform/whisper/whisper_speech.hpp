// Speech services on a Whisper model of our own: the model an installed
// asset (platform/whisper/hub), the network (platform/whisper/model) and the
// streaming policy (platform/whisper/stream_policy) behind the session's
// interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/speech.hpp"
#include "platform/whisper/hub.hpp"
#include "platform/whisper/stream_policy.hpp"
#include "platform/whisper/whisper_settings.hpp"

namespace tavrin::platform::whisper {

class Model;

// The policy's recogniser on the network: the window encoded, the prompt
// made of the settings' words of code and the fixed text's last tokens, the
// fixed words forced, the tokens turned back into words and segment ends.
class ModelRecogniser final : public WindowRecogniser {
 public:
  ModelRecogniser(const Model& model, const WhisperSettings& settings);
  WindowHypothesis decode(std::span<const float> window, int64_t windowStart,
                          std::string_view context, const std::vector<std::string>& prefix,
                          int maxTokens) override;

 private:
  const Model& model_;
  const WhisperSettings settings_;
  std::vector<int> prompt_;  // of the settings' prompt
};

class WhisperSpeech final : public Speech {
 public:
  // `model` is what TAVRIN_DICTATE_MODEL says: a hub repository or a folder
  // (empty for kDefaultModel).
  explicit WhisperSpeech(const std::string& model, WhisperSettings settings = {});

  std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale, Preset preset) override;
  std::vector<std::string> supportedLocales() override;
  AssetQuery assetInstallationRequest(const TranscriberList& modules) override;
  std::vector<std::string> reservedLocales() override;
  std::optional<Error> reserve(const std::string& locale) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const TranscriberList& modules) override;
  std::unique_ptr<Analyzer> makeAnalyzer(const TranscriberList& modules) override;
  void requestAuthorization(std::function<void(int status)> handler) override;

 private:
  std::string modelText_;
  std::optional<ModelSource> source_;
  HubEnvironment hub_;
  WhisperSettings settings_;
};

}  // namespace tavrin::platform::whisper
