// Streaming a recogniser that hears whole windows of audio: when to decode,
// which words are fixed, and how far back the window reaches. Decisions
// are taken by audio position only, so that the same audio gives the same
// results whether it comes in at real time or all at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/transcript_format.hpp"
#include "platform/whisper/speech_detector.hpp"
#include "platform/whisper/whisper_settings.hpp"

namespace tavrin::platform::whisper {

// What one decoding of a window heard.
struct WindowHypothesis {
  // Words as the model writes them, each with its leading space (" Hello,"),
  // the forced prefix first.
  std::vector<std::string> words;
  // Where the model closed a segment: the number of words before the
  // boundary and its time in seconds from the window's start, in order.
  struct Boundary {
    size_t words = 0;
    double seconds = 0;
  };
  std::vector<Boundary> boundaries;
  double noSpeechProbability = 0;
  double averageLogprob = 0;
};

// The recogniser as the policy sees it.
class WindowRecogniser {
 public:
  virtual ~WindowRecogniser() = default;
  // Decodes `window` (16 kHz samples in [-1, 1], at most 30 s), which starts
  // `windowStart` samples into the stream. `context` is the fixed text
  // before the window; the hypothesis starts with the words of `prefix`,
  // and at most `maxTokens` tokens follow them.
  virtual WindowHypothesis decode(std::span<const float> window, int64_t windowStart,
                                  std::string_view context, const std::vector<std::string>& prefix,
                                  int maxTokens) = 0;
};

// A result for the session: final text never changes afterwards; volatile
// text is the whole unfixed rest, replacing the one before.
struct StreamResult {
  std::string text;
  bool isFinal = false;
};

class StreamPolicy {
 public:
  using Deliver = std::function<void(StreamResult)>;
  StreamPolicy(WindowRecogniser& recogniser, const WhisperSettings& settings,
               const WrittenForms& forms, Deliver deliver);

  // Takes the next samples of the stream and decodes at each step they
  // reach. With `decode` false (a caller fallen behind real time) the steps
  // they reach are skipped, unless the window is at its bound: the next
  // decode then hears all the audio up to it.
  void add(std::span<const int16_t> samples, bool decode = true);
  // The same for samples taken `nowSeconds` after the stream's first ones
  // (wall-clock time): their steps are skipped when the stream is more than
  // catchUpSeconds behind real time. Audio given faster than real time
  // never is, and gives the results it would give live.
  void addAt(std::span<const int16_t> samples, double nowSeconds);
  // The end of the stream: the rest is decoded and delivered as final.
  void finish();
  int64_t received() const { return received_; }

  // For tests: the longest window decoded so far, in samples.
  size_t longestWindow() const { return longestWindow_; }
  size_t decodes() const { return decodes_; }

 private:
  void step();
  bool windowAtBound() const;
  void decodeWindow(bool last);
  void commit(std::vector<std::string> words);
  void deliverVolatile();
  void dropBefore(int64_t position);
  int64_t seconds(double s) const;

  WindowRecogniser& recogniser_;
  const WhisperSettings settings_;
  const WrittenForms& forms_;
  Deliver deliver_;
  SpeechDetector detector_;

  std::vector<float> window_;  // the stream from windowStart_ on
  int64_t windowStart_ = 0;
  int64_t received_ = 0;
  int64_t nextDecode_ = 0;
  int64_t lastSpeech_ = -1;       // the end of the last input that held speech; -1 for none
  size_t speechSinceDecode_ = 0;  // speech frames
  int64_t heardThrough_ = 0;      // the audio that the fixed and pending words account for
  std::vector<std::string> fixedInWindow_;  // fixed words whose audio is in the window
  std::vector<std::string> pending_;        // the last decode's unfixed words
  std::vector<std::string> seamWords_;      // the last fixed words before the last cut
  std::string context_;                     // the fixed text before the window, bounded
  TranscriptEnd end_;                       // how the final text so far ends
  std::string lastVolatile_;
  bool volatileShown_ = false;
  size_t longestWindow_ = 0;
  size_t decodes_ = 0;
};

// Where `words` start to repeat themselves or the words `before` them: the
// first place where `run` words are the same as `run` words earlier on
// (compared as agreedWords compares); words.size() for nowhere.
size_t repeatStart(const std::vector<std::string>& before, const std::vector<std::string>& words,
                   int run);

// How many words at the start of `words` are the last words of `before`
// said again: the most that are, two at least or one of four letters or
// more; 0 for none.
size_t seamOverlap(const std::vector<std::string>& before, const std::vector<std::string>& words);

// The longest run of words two hypotheses start with, compared without
// case and without the marks at either end of each word.
size_t agreedWords(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tavrin::platform::whisper
