// Speech services on the PocketSphinx decoder with Debian's US English model.
#pragma once

#include <string>

#include "platform/speech.hpp"

namespace tavrin::platform {

// Where the Debian package pocketsphinx-en-us puts its model.
inline constexpr const char* kPocketSphinxModelDir = "/usr/share/pocketsphinx/model/en-us";

// Every chosen setting of the recogniser; the defaults are the program's.
// The search settings are the decoder's own options of the same name
// (without the leading "-"); the cut bounds are in decoded frames of 10 ms.
// tests/speech/sweep_search.py chooses them, on the tuning recordings only.
struct EngineSettings {
  // The decoder's search.
  bool fwdflat = true;
  bool bestpath = true;
  double beam = 1e-48;
  double wbeam = 7e-29;
  double pbeam = 1e-48;
  int maxhmmpf = 30000;
  int pl_window = 5;
  int topn = 4;

  // Bounds on one utterance. Once it has run cutSoftFrames without a pause
  // long enough for the speech detection, it is cut at the longest pause of
  // cutPauseFrames or more that the decoder finds in it, as soon as there
  // is one; at cutHardFrames it is cut at a word boundary if there is no
  // such pause. A cut keeps cutKeepFrames at least, and lies
  // cutLookaheadFrames at least before the end, so that the words on both
  // sides of it are decided with audio after them. The audio after the cut
  // is decoded again as the start of the next utterance.
  int cutSoftFrames = 250;
  int cutHardFrames = 450;
  int cutKeepFrames = 100;
  int cutLookaheadFrames = 20;
  int cutPauseFrames = 10;

  // The language model: the general US English model and the model of
  // coding dictation, mixed word by word with codeWeight for the latter
  // and 1 - codeWeight for the former; lw and wip are the decoder's
  // language weight and word insertion penalty for the mixture.
  // model/sweep_model.py chooses the three, on the coding tuning recordings
  // only.
  double codeWeight = 0.5;
  double lw = 6.5;
  double wip = 0.65;
  // The folder of the model of coding dictation (the dictionary with the
  // vocabulary of code, its language model and its written forms); empty
  // for share/tavrin-dictate beside the program's bin/.
  std::string codeModelDir;
};

// Where the model of coding dictation is for a program at `executable`:
// share/tavrin-dictate beside its bin/.
std::string codeModelDirFor(const std::string& executable);

class PocketSphinxSpeech final : public Speech {
 public:
  explicit PocketSphinxSpeech(std::string modelDir = kPocketSphinxModelDir,
                              EngineSettings settings = {});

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
  EngineSettings settings_;
};

}  // namespace tavrin::platform
