// Speech services that cannot be had: every setup step that can fail
// fails with the one description, and authorization is restricted. For an
// engine that was asked for by a name no engine has.
#pragma once

#include <string>
#include <vector>

#include "platform/speech.hpp"

namespace tavrin::platform {

class UnavailableSpeech final : public Speech {
 public:
  explicit UnavailableSpeech(std::string why) : why_(std::move(why)) {}

  std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale, Preset preset) override;
  std::vector<std::string> supportedLocales() override { return {}; }
  AssetQuery assetInstallationRequest(const TranscriberList& modules) override;
  std::vector<std::string> reservedLocales() override { return {}; }
  std::optional<Error> reserve(const std::string& locale) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const TranscriberList&) override {
    return std::nullopt;
  }
  std::unique_ptr<Analyzer> makeAnalyzer(const TranscriberList& modules) override;
  void requestAuthorization(std::function<void(int status)> handler) override { handler(2); }

 private:
  std::string why_;
};

}  // namespace tavrin::platform
