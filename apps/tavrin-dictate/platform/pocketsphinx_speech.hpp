// Speech services on the PocketSphinx decoder with Debian's US English model.
#pragma once

#include <string>

#include "platform/speech.hpp"

namespace tavrin::platform {

// Where the Debian package pocketsphinx-en-us puts its model.
inline constexpr const char* kPocketSphinxModelDir = "/usr/share/pocketsphinx/model/en-us";

class PocketSphinxSpeech final : public Speech {
 public:
  explicit PocketSphinxSpeech(std::string modelDir = kPocketSphinxModelDir);

  std::shared_ptr<Transcriber> makeTranscriber(const std::string& locale, Preset preset) override;
  std::vector<std::string> supportedLocales() override;
  AssetQuery assetInstallationRequest(const TranscriberList& modules) override;
  std::vector<std::string> reservedLocales() override;
  std::optional<Error> reserve(const std::string& locale) override;
  std::optional<AudioFormat> bestAvailableAudioFormat(const TranscriberList& modules) override;
  std::unique_ptr<Analyzer> makeAnalyzer(const TranscriberList& modules) override;
  void requestAuthorization(std::function<void(int status)> handler) override;

 private:
  std::string modelDir_;
};

}  // namespace tavrin::platform
