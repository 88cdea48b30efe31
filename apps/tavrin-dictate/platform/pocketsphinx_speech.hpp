// Speech services on the PocketSphinx decoder with Debian's US English model.
#pragma once

#include <string>
#include <vector>

#include "platform/speech.hpp"

namespace tavrin::platform {

// Where the Debian package pocketsphinx-en-us puts its model.
inline constexpr const char* kPocketSphinxModelDir = "/usr/share/pocketsphinx/model/en-us";

// Every chosen setting of the recogniser; the defaults are the program's.
// The search settings are the decoder's own options of the same name
// (without the leading "-"); the cut bounds are in decoded frames of 10 ms.
//
// The search and the mixture are chosen together with the number of stock
// words the dictionary keeps (TAVRIN_DICTATE_GENERAL_WORDS in
// model/CMakeLists.txt, 40000) by tests/speech/sweep_search.py, on the
// recordings it makes from tests/speech/tuning.txt, tuning-unbroken.txt,
// code-tuning.txt and narrative-tuning.txt, which no test or benchmark
// scores, by the rule in its docstring. Its first pick (25000 words, lw 8,
// pl_window 15) failed an evaluation gate on narrative speech; the
// narrative tuning group was then added, written without reading that
// evaluation set. No candidate of "refine" or "lighter" kept its narrative
// errors at the peer's (518 to 744 of 1501 words against 458), so these
// come from the rule's fallback, written after the "lighter" figures were
// printed and applied to them: everyday errors at most the peer's
// (236 of 951 against 281), narrative errors within 1 % of the words of the
// fewest (533 against 518), coding errors within 1 % of the fewest (84 of
// 331; the peer 196), then the least CPU (0.75 of the peer's).
struct EngineSettings {
  // The decoder's search: without the second, flat-lexicon pass, with a
  // phone lookahead of 10 frames and at most 5000 active HMMs a frame. In
  // "refine", tighter beams cost far more errors, and the lattice search at
  // each utterance's end (bestpath) saved a few errors for no CPU that the
  // sweep could see. The word-exit beam (the decoder's is 7e-29) is the
  // pick of the "faster" stage on the settings above: of its cheaper
  // searches, the only one whose errors stayed within its slack of theirs
  // in every group (238, 83 and 531 errors against 236, 84 and 533), at
  // 0.94 and 0.95 of their CPU in two runs. Fewer word exits a frame,
  // tighter last-phone beams and fewer active HMMs saved more CPU and cost
  // more errors; maxwpf and the last-phone beams stay at the decoder's
  // defaults.
  bool fwdflat = false;
  bool bestpath = true;
  double beam = 1e-48;
  double wbeam = 1e-25;
  double pbeam = 1e-48;
  double lpbeam = 1e-40;
  double lponlybeam = 7e-29;
  int maxhmmpf = 5000;
  int maxwpf = -1;
  int pl_window = 10;
  int topn = 4;
  int ds = 1;

  // Bounds on one utterance. Once it has run cutSoftFrames without a pause
  // long enough for the speech detection, it is cut at the longest pause of
  // cutPauseFrames or more that the decoder finds in it, as soon as there
  // is one; at cutHardFrames it is cut at a word boundary if there is no
  // such pause. A cut keeps cutKeepFrames at least, and lies
  // cutLookaheadFrames at least before the end, so that the words on both
  // sides of it are decided with audio after them. The audio after the cut
  // is decoded again as the start of the next utterance; a pause is only
  // cut at when that is cutTailFrames at most.
  //
  // Chosen on the settings above by the "cuts" stage of sweep_search.py,
  // one bound a step each, on the same tuning recordings and by the rule in
  // its docstring: of its candidates, only cutting at pauses of 20 frames or
  // more, not 10, made fewer errors by its margin (240, 80 and 517 errors
  // against 238, 83 and 531, at the same CPU); a pause of 100 ms is often
  // one inside a sentence. Every other bound stays: "cuts2", the neighbours
  // of that pick, found none better by the margin. No hard bound over 450
  // was tried: the last utterance's end pass grows with it, and at 450
  // frames it already takes up to about 200 ms after the input ends. The
  // cut without a pause lies after the last whole word before the
  // lookahead, not before it: on the unbroken tuning speech that halved the
  // audio decoded again (16 % to 8 % more than the audio) and made fewer
  // errors (191 against 207 of 582 words).
  int cutSoftFrames = 250;
  int cutHardFrames = 450;
  int cutKeepFrames = 100;
  int cutLookaheadFrames = 20;
  int cutPauseFrames = 20;
  int cutTailFrames = 1000;

  // The language model: the general US English model and the model of
  // coding dictation, mixed word by word with codeWeight for the latter
  // and 1 - codeWeight for the former; lw and wip are the decoder's
  // language weight and word insertion penalty for the mixture. A language
  // weight of 8 rather than the decoder's 6.5 saves about a fifth of the
  // CPU but costs narrative errors; a lighter code weight costs narrative
  // speech less.
  double codeWeight = 0.6;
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
// The same for the running program.
std::string ownCodeModelDir();

// One word or filler (pause, noise) of the decoder's best path.
struct Segment {
  std::string word;
  int start, end;  // frames from the utterance's start, inclusive
  bool filler;
};

// The frame to cut an utterance of `frames` frames at, by the bounds of
// `settings`: the middle of its longest pause that may be cut at, or else
// (when `anywhere`) the end of the last word or filler that ends before the
// lookahead, so that only the lookahead and what follows it are decoded
// again; -1 for none.
int cutPoint(const std::vector<Segment>& segments, int frames, bool anywhere,
             const EngineSettings& settings);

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
