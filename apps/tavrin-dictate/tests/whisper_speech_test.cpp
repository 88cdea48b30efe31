// The Whisper engine's streaming: the policy over a scripted recogniser
// that hears words at known places in the stream, and the speech detector
// in front of it; then the engine on the real test model: no words from
// silence, noise or breath, and loose bounds on the word errors of
// recordings that chose none of its settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "platform/whisper/speech_detector.hpp"
#include "platform/whisper/stream_policy.hpp"
#include "platform/whisper/whisper_speech.hpp"
#include "speech_samples.hpp"
#include "whisper_test_model.hpp"

namespace tavrin::platform::whisper {
namespace {

constexpr int64_t kRate = 16000;

int64_t at(double seconds) {
  return static_cast<int64_t>(std::llround(seconds * kRate));
}

struct ScriptWord {
  int64_t start, end;  // samples
};

// Words at fixed places: " w0", " w1", ... Each is a tone over its span and
// silence elsewhere. A word is heard when its whole span is in the window;
// one that the window's start or end cuts is heard wrong (" w7~"), as a
// model hears half a word. The model closes a segment after every fifth
// word, halfway to the next one.
class ScriptedRecogniser final : public WindowRecogniser {
 public:
  explicit ScriptedRecogniser(std::vector<ScriptWord> words) : words_(std::move(words)) {}

  WindowHypothesis decode(std::span<const float> window, int64_t windowStart, std::string_view,
                          const std::vector<std::string>& prefix, int maxTokens) override {
    const int64_t windowEnd = windowStart + static_cast<int64_t>(window.size());
    windows.push_back({windowStart, windowEnd, maxTokens});
    WindowHypothesis out;
    for (size_t i = 0; i < words_.size(); ++i) {
      const ScriptWord& w = words_[i];
      if (w.end <= windowStart || w.start >= windowEnd)
        continue;
      const bool whole = w.start >= windowStart && w.end <= windowEnd;
      out.words.push_back(" w" + std::to_string(i) + (whole ? "" : "~"));
      if (whole && i % 5 == 4) {
        const int64_t next = i + 1 < words_.size() ? words_[i + 1].start : w.end;
        out.boundaries.push_back(
            {out.words.size(), static_cast<double>((w.end + next) / 2 - windowStart) / kRate});
      }
    }
    // A forced prefix that is not what the window holds would be a word
    // lost or doubled at a seam.
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (i >= out.words.size() || out.words[i] != prefix[i])
        ++prefixMismatches;
    }
    if (out.words.size() >= prefix.size())
      std::copy(prefix.begin(), prefix.end(), out.words.begin());
    else
      out.words = prefix;
    out.noSpeechProbability = out.words.empty() ? 0.9 : 0.01;
    out.averageLogprob = -0.3;
    return out;
  }

  struct Window {
    int64_t start, end;
    int maxTokens;
  };
  std::vector<Window> windows;
  int prefixMismatches = 0;

 private:
  std::vector<ScriptWord> words_;
};

// A recogniser that invents a sentence on any audio, as Whisper does on
// silence and noise, with the confidence it gives.
class InventingRecogniser final : public WindowRecogniser {
 public:
  InventingRecogniser(double noSpeech, double logprob) : noSpeech_(noSpeech), logprob_(logprob) {}
  WindowHypothesis decode(std::span<const float>, int64_t, std::string_view,
                          const std::vector<std::string>& prefix, int) override {
    ++calls;
    WindowHypothesis out;
    out.words = prefix;
    out.words.insert(out.words.end(), {" Thank", " you."});
    out.noSpeechProbability = noSpeech_;
    out.averageLogprob = logprob_;
    return out;
  }
  int calls = 0;

 private:
  double noSpeech_, logprob_;
};

// `count` words of `length` seconds, `gap` apart, from `start`.
std::vector<ScriptWord> wordsAt(double start, int count, double length, double gap) {
  std::vector<ScriptWord> words;
  for (int i = 0; i < count; ++i) {
    const double s = start + i * (length + gap);
    words.push_back({at(s), at(s + length)});
  }
  return words;
}

// A 150 Hz tone over each word, silence between, `total` seconds in all.
std::vector<int16_t> audioOf(const std::vector<ScriptWord>& words, double total) {
  std::vector<int16_t> audio(static_cast<size_t>(at(total)), 0);
  for (const ScriptWord& w : words) {
    for (int64_t i = w.start; i < w.end && i < static_cast<int64_t>(audio.size()); ++i)
      audio[static_cast<size_t>(i)] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * 150 * static_cast<double>(i) / kRate));
  }
  return audio;
}

std::string expectedText(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

struct Delivered {
  StreamResult result;
  int64_t position;  // audio received when it was delivered
};

struct Streamed {
  std::vector<Delivered> results;
  std::string finals;
  size_t longestWindow = 0;
  size_t decodes = 0;
};

// Feeds the audio in pieces of `piece` samples (all at once for 0); the
// steps of pieces for which `behind` says so are skipped.
Streamed stream(WindowRecogniser& recogniser, const std::vector<int16_t>& audio,
                const WhisperSettings& settings, size_t piece = 1600,
                const std::function<bool(int64_t)>& behind = nullptr) {
  Streamed run;
  const WrittenForms forms;
  StreamPolicy* policy = nullptr;
  StreamPolicy made(recogniser, settings, forms, [&](StreamResult r) {
    if (r.isFinal)
      run.finals += r.text;
    run.results.push_back({std::move(r), policy->received()});
  });
  policy = &made;
  const size_t step = piece == 0 ? audio.size() : piece;
  for (size_t offset = 0; offset < audio.size(); offset += step) {
    const size_t n = std::min(step, audio.size() - offset);
    const bool skip = behind && behind(static_cast<int64_t>(offset));
    made.add(std::span<const int16_t>(audio).subspan(offset, n), !skip);
  }
  made.finish();
  run.longestWindow = made.longestWindow();
  run.decodes = made.decodes();
  return run;
}

// The session shows the final texts so far and then the latest volatile
// text: every final text stays, and the text shown only grows at its
// fixed part.
void expectFinalTextNeverChanges(const Streamed& run) {
  std::string finals, shown;
  for (const Delivered& d : run.results) {
    if (d.result.isFinal) {
      finals += d.result.text;
    }
    shown = finals + (d.result.isFinal ? "" : d.result.text);
    EXPECT_EQ(shown.compare(0, finals.size(), finals), 0);
  }
  ASSERT_FALSE(run.results.empty());
  EXPECT_TRUE(run.results.back().result.isFinal);
}

// Over a minute of speech without a pause long enough to cut at: every
// word comes out once, in order, in windows never longer than the bound,
// and no decode was forced to start with words its window does not hold.
TEST(WhisperStreaming, UnbrokenSpeechRunsInBoundedWindowsWithNoWordLostAtTheSeams) {
  const std::vector<ScriptWord> words = wordsAt(0.5, 210, 0.25, 0.05);
  ScriptedRecogniser recogniser(words);
  WhisperSettings settings;
  settings.maxWindowSeconds = 15;
  const Streamed run = stream(recogniser, audioOf(words, 64), settings);
  EXPECT_EQ(run.finals, expectedText(words.size()));
  EXPECT_EQ(recogniser.prefixMismatches, 0);
  EXPECT_LE(run.longestWindow, static_cast<size_t>(at(settings.maxWindowSeconds)));
  EXPECT_GT(run.longestWindow, 0U);
  expectFinalTextNeverChanges(run);
  // Seams: the stream was cut many times, at the model's segment ends.
  int64_t cuts = 0;
  for (size_t i = 1; i < recogniser.windows.size(); ++i)
    cuts += recogniser.windows[i].start > recogniser.windows[i - 1].start ? 1 : 0;
  EXPECT_GT(cuts, 10);
}

// With no segment ends at all, the bound still holds: the window is cut
// after the words heard.
class NoSegments final : public WindowRecogniser {
 public:
  explicit NoSegments(std::vector<ScriptWord> words) : inner_(std::move(words)) {}
  WindowHypothesis decode(std::span<const float> window, int64_t start, std::string_view context,
                          const std::vector<std::string>& prefix, int) override {
    WindowHypothesis out = inner_.decode(window, start, context, prefix, 0);
    out.boundaries.clear();
    return out;
  }

 private:
  ScriptedRecogniser inner_;
};

TEST(WhisperStreaming, WindowStaysBoundedWithoutSegmentEnds) {
  const std::vector<ScriptWord> words = wordsAt(0.5, 100, 0.25, 0.05);
  NoSegments recogniser(words);
  WhisperSettings settings;
  settings.maxWindowSeconds = 10;
  const Streamed run = stream(recogniser, audioOf(words, 31), settings);
  EXPECT_LE(run.longestWindow, static_cast<size_t>(at(settings.maxWindowSeconds)));
  expectFinalTextNeverChanges(run);
  // Cut blind, a word may be heard wrong at a seam, but none is lost.
  EXPECT_GE(run.finals.size(), expectedText(words.size()).size());
}

// The same audio gives the same results, however it is cut into pieces.
TEST(WhisperStreaming, ResultsDependOnTheAudioOnlyNotOnHowItArrives) {
  const std::vector<ScriptWord> words = wordsAt(1.0, 40, 0.3, 0.1);
  const std::vector<int16_t> audio = audioOf(words, 18);
  const WhisperSettings settings;
  std::vector<std::vector<Delivered>> runs;
  for (const size_t piece : {size_t{1600}, size_t{37}, size_t{0}}) {
    ScriptedRecogniser recogniser(words);
    runs.push_back(stream(recogniser, audio, settings, piece).results);
  }
  for (size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[r][i].result.text, runs[0][i].result.text);
      EXPECT_EQ(runs[r][i].result.isFinal, runs[0][i].result.isFinal);
      EXPECT_EQ(runs[r][i].position, runs[0][i].position);
    }
  }
}

// Speech after three seconds of silence: the first result comes within
// 1.5 s of its start, and a new one at least every second of audio while
// it goes on.
TEST(WhisperStreaming, InterimsComeWithinASecondAndAHalfThenEverySecond) {
  const std::vector<ScriptWord> words = wordsAt(3.0, 30, 0.3, 0.1);
  ScriptedRecogniser recogniser(words);
  const Streamed run = stream(recogniser, audioOf(words, 16), WhisperSettings{});
  ASSERT_FALSE(run.results.empty());
  EXPECT_LE(run.results.front().position, at(3.0 + 1.5));
  EXPECT_FALSE(run.results.front().result.isFinal);
  int64_t last = run.results.front().position;
  for (const Delivered& d : run.results) {
    if (d.position > words.back().end)
      break;
    EXPECT_LE(d.position - last, at(1.0));
    last = d.position;
  }
  // The decoder was never asked to hear the silence before the speech.
  EXPECT_GE(recogniser.windows.front().start, at(3.0 - 1.0));
}

// Input that ends while a word is still being spoken: one last decode,
// every word final, nothing left volatile.
TEST(WhisperStreaming, EndOfInputMakesEverythingFinal) {
  const std::vector<ScriptWord> words = wordsAt(0.5, 12, 0.3, 0.1);
  ScriptedRecogniser recogniser(words);
  // Cut 50 ms after the last word ends: no step has heard it.
  const double total = static_cast<double>(words.back().end) / kRate + 0.05;
  const Streamed run = stream(recogniser, audioOf(words, total), WhisperSettings{});
  EXPECT_EQ(run.finals, expectedText(words.size()));
  expectFinalTextNeverChanges(run);
  EXPECT_EQ(recogniser.windows.back().end, at(total));
  // That last decode heard only a second and 50 ms that no decode before
  // had: it may say a few words more, not what its whole window could hold.
  EXPECT_LT(recogniser.windows.back().maxTokens, WhisperSettings{}.maxTokens / 4);
}

// Decoding that falls behind skips steps, then decodes at the latest
// audio: fewer decodes, the window still bounded, no word lost.
TEST(WhisperStreaming, FallingBehindSkipsStepsWithinTheBound) {
  const std::vector<ScriptWord> words = wordsAt(0.5, 100, 0.25, 0.05);
  const std::vector<int16_t> audio = audioOf(words, 31);
  WhisperSettings settings;
  settings.maxWindowSeconds = 12;
  ScriptedRecogniser steady(words);
  const Streamed all = stream(steady, audio, settings);
  ScriptedRecogniser late(words);
  // Behind for the whole of seconds 5 to 25.
  const Streamed skipped = stream(late, audio, settings, 1600, [](int64_t offset) {
    return offset >= at(5) && offset < at(25);
  });
  EXPECT_LT(skipped.decodes, all.decodes);
  EXPECT_LE(skipped.longestWindow, static_cast<size_t>(at(settings.maxWindowSeconds)));
  EXPECT_EQ(skipped.finals, expectedText(words.size()));
  EXPECT_EQ(late.prefixMismatches, 0);
}

// A recogniser that takes `cost` seconds of a clock of the test's own for
// each decode, fed at real time by that clock: it falls behind, skips
// steps, and stays within the catch-up bound and a decode or two of real
// time, with no word lost.
class SlowRecogniser final : public WindowRecogniser {
 public:
  SlowRecogniser(std::vector<ScriptWord> words, double cost, double& clock)
      : inner_(std::move(words)), cost_(cost), clock_(clock) {}
  WindowHypothesis decode(std::span<const float> window, int64_t start, std::string_view context,
                          const std::vector<std::string>& prefix, int maxTokens) override {
    clock_ += cost_;
    return inner_.decode(window, start, context, prefix, maxTokens);
  }

 private:
  ScriptedRecogniser inner_;
  double cost_;
  double& clock_;
};

TEST(WhisperStreaming, SlowDecodingStaysNearRealTime) {
  const std::vector<ScriptWord> words = wordsAt(0.5, 100, 0.25, 0.05);
  const std::vector<int16_t> audio = audioOf(words, 31);
  double clock = 0;
  SlowRecogniser recogniser(words, 1.5, clock);  // 1.5 s a decode, a step a second
  const WhisperSettings settings;
  std::string finals;
  const WrittenForms forms;
  StreamPolicy policy(recogniser, settings, forms, [&](StreamResult r) {
    if (r.isFinal)
      finals += r.text;
  });
  double worst = 0;
  for (size_t offset = 0; offset < audio.size(); offset += 1600) {
    const double arrives = static_cast<double>(offset + 1600) / kRate;
    clock = std::max(clock, arrives);  // waits for audio that has not come yet
    policy.addAt(std::span<const int16_t>(audio).subspan(offset, 1600), clock);
    worst = std::max(worst, clock - arrives);
  }
  policy.finish();
  EXPECT_LE(worst, settings.catchUpSeconds + 2 * 1.5);
  EXPECT_EQ(finals, expectedText(words.size()));

  // Audio given all at once, faster than real time, skips no step.
  ScriptedRecogniser steady(words), fast(words);
  const Streamed all = stream(steady, audio, settings);
  StreamPolicy atOnce(fast, settings, forms, [](StreamResult) {});
  for (size_t offset = 0; offset < audio.size(); offset += 1600)
    atOnce.addAt(std::span<const int16_t>(audio).subspan(offset, 1600), 0.0);
  atOnce.finish();
  EXPECT_EQ(atOnce.decodes(), all.decodes);
}

// Silence, and audio the detector does not take for speech, never reach
// the recogniser: a recogniser that would invent a sentence is not asked.
struct NoiseCase {
  const char* name;
  std::vector<int16_t> (*make)();
};

void PrintTo(const NoiseCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<int16_t> silence() {
  return std::vector<int16_t>(static_cast<size_t>(at(20)), 0);
}

// As sox's "synth whitenoise vol 0.02": uniform, at 2 % of full scale.
std::vector<int16_t> quietWhiteNoise() {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<int16_t> out(static_cast<size_t>(at(20)));
  for (int16_t& s : out)
    s = static_cast<int16_t>(0.02 * 32767 * uniform(random));
  return out;
}

class NoSpeech : public testing::TestWithParam<NoiseCase> {};

TEST_P(NoSpeech, NeverReachesTheRecogniser) {
  InventingRecogniser recogniser(0.0, -0.1);
  const Streamed run = stream(recogniser, GetParam().make(), WhisperSettings{});
  EXPECT_EQ(recogniser.calls, 0);
  EXPECT_TRUE(run.results.empty());
}

INSTANTIATE_TEST_SUITE_P(WhisperStreaming, NoSpeech,
                         testing::Values(NoiseCase{"Silence", silence},
                                         NoiseCase{"QuietWhiteNoise", quietWhiteNoise}),
                         [](const auto& test) { return std::string(test.param.name); });

// Speech-like audio that the model itself hears as no speech, or hears
// with too little confidence, gives no words.
struct DoubtCase {
  const char* name;
  double noSpeech, logprob;
  bool heard;
};

void PrintTo(const DoubtCase& c, std::ostream* os) {
  *os << c.name;
}

class Doubt : public testing::TestWithParam<DoubtCase> {};

TEST_P(Doubt, DropsTheDecode) {
  const DoubtCase& c = GetParam();
  InventingRecogniser recogniser(c.noSpeech, c.logprob);
  const Streamed run = stream(recogniser, audioOf(wordsAt(0.5, 8, 0.3, 0.1), 5), WhisperSettings{});
  EXPECT_GT(recogniser.calls, 0);
  if (c.heard) {
    EXPECT_EQ(run.finals.substr(0, 10), "Thank you.");
  } else {
    EXPECT_TRUE(run.results.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    WhisperStreaming, Doubt,
    testing::Values(DoubtCase{"Confident", 0.1, -0.3, true},
                    DoubtCase{"NoSpeechLikely", WhisperSettings{}.noSpeechThreshold, -0.3, false},
                    DoubtCase{"LowLogprob", 0.1, WhisperSettings{}.logprobThreshold - 0.01, false}),
    [](const auto& test) { return std::string(test.param.name); });

// Hypotheses given in turn, the last one again for every later decode.
class SuccessiveHypotheses final : public WindowRecogniser {
 public:
  explicit SuccessiveHypotheses(std::vector<std::vector<std::string>> hypotheses)
      : hypotheses_(std::move(hypotheses)) {}
  WindowHypothesis decode(std::span<const float>, int64_t, std::string_view,
                          const std::vector<std::string>&, int) override {
    WindowHypothesis out;
    out.words = hypotheses_[std::min(calls_++, hypotheses_.size() - 1)];
    return out;
  }

 private:
  std::vector<std::vector<std::string>> hypotheses_;
  size_t calls_ = 0;
};

// The first word of a spoken command that two decodes agree on waits for
// the word after it: fixed alone, "full" could never become a full stop.
TEST(WhisperStreaming, HalfACommandWaitsForTheRest) {
  SuccessiveHypotheses recogniser({{" hello", " full"},
                                   {" hello", " full"},
                                   {" hello", " full", " stop"},
                                   {" hello", " full", " stop", " next"}});
  WhisperSettings settings;
  settings.pauseSeconds = 100;  // the window is never dropped at a pause
  const Streamed run = stream(recogniser, audioOf(wordsAt(0.5, 12, 0.3, 0.1), 6), settings);
  EXPECT_EQ(run.finals, "hello. Next");
}

// Forced to start with words that cover all the speech, the model says
// them again; the repeat is not text.
TEST(WhisperStreaming, RepeatsOfTheWindowsWordsAreCut) {
  SuccessiveHypotheses recogniser({{" he", " might", " even", " be"},
                                   {" he", " might", " even", " be"},
                                   {" he", " might", " even", " be", " he", " might", " even"}});
  WhisperSettings settings;
  settings.pauseSeconds = 100;
  const Streamed run = stream(recogniser, audioOf(wordsAt(0.5, 8, 0.3, 0.1), 4), settings);
  EXPECT_EQ(run.finals, "he might even be");
}

// Hypotheses given in turn, each with the segment ends it lists; a forced
// prefix is found in the hypothesis and what follows it is heard after it.
class SegmentedHypotheses final : public WindowRecogniser {
 public:
  explicit SegmentedHypotheses(std::vector<WindowHypothesis> hypotheses)
      : hypotheses_(std::move(hypotheses)) {}
  WindowHypothesis decode(std::span<const float>, int64_t, std::string_view,
                          const std::vector<std::string>& prefix, int) override {
    WindowHypothesis out = hypotheses_[std::min(calls_++, hypotheses_.size() - 1)];
    if (prefix.empty())
      return out;
    const auto at = std::search(out.words.begin(), out.words.end(), prefix.begin(), prefix.end());
    std::vector<std::string> words = prefix;
    if (at != out.words.end())
      words.insert(words.end(), at + static_cast<std::ptrdiff_t>(prefix.size()), out.words.end());
    out.words = std::move(words);
    out.boundaries.clear();
    return out;
  }

 private:
  std::vector<WindowHypothesis> hypotheses_;
  size_t calls_ = 0;
};

// The model ends a segment a little before its last words end: after the
// cut the window still holds them, and the model hears them again.
TEST(WhisperStreaming, WordsHeardAgainAfterACutAreNotDoubled) {
  const WindowHypothesis before{{" by", " the", " beach"}, {{3, 1.0}}, 0, 0};
  const WindowHypothesis after{{" the", " beach", " when", " it"}, {}, 0, 0};
  SegmentedHypotheses recogniser({before, before, after, after});
  WhisperSettings settings;
  settings.pauseSeconds = 100;
  const Streamed run = stream(recogniser, audioOf(wordsAt(0.5, 12, 0.3, 0.1), 5), settings);
  EXPECT_EQ(run.finals, "by the beach when it");
}

// Made to start with the words it fixed, the model starts over and says
// them again before the new ones.
TEST(WhisperStreaming, AHypothesisThatStartsOverIsNotDoubled) {
  const WindowHypothesis early{{" he", " might"}, {}, 0, 0};
  const WindowHypothesis late{{" he", " might", " he", " might", " even", " be"}, {}, 0, 0};
  SegmentedHypotheses recogniser({early, early, late});
  WhisperSettings settings;
  settings.pauseSeconds = 100;
  const Streamed run = stream(recogniser, audioOf(wordsAt(0.5, 12, 0.3, 0.1), 6), settings);
  EXPECT_EQ(run.finals, "he might even be");
}

TEST(WhisperStreaming, SeamOverlapCountsWordsSaidAgain) {
  const std::vector<std::string> before = {" by", " the", " beach"};
  EXPECT_EQ(seamOverlap(before, {" the", " beach.", " when"}), 2U);
  EXPECT_EQ(seamOverlap(before, {" Beach", " when"}), 1U);
  EXPECT_EQ(seamOverlap({" to", " the"}, {" the", " end"}), 0U);  // one short word
  EXPECT_EQ(seamOverlap(before, {" when", " the", " beach"}), 0U);
  EXPECT_EQ(seamOverlap({}, {" a"}), 0U);
}

TEST(WhisperStreaming, RepeatStartFindsTheFirstRepeatedRun) {
  const std::vector<std::string> before = {" to", " be", " or", " not"};
  EXPECT_EQ(repeatStart(before, {" to", " be", " or"}, 3), 0U);
  EXPECT_EQ(repeatStart(before, {" to", " be", " and"}, 3), 3U);
  EXPECT_EQ(repeatStart({}, {" a", " b", " c", " d", " a", " b", " c"}, 3), 4U);
  EXPECT_EQ(repeatStart({}, {" a", " b", " a", " b"}, 3), 4U);
  EXPECT_EQ(repeatStart({}, {" a", " b", " c", " a", " b", " c"}, 0), 6U);
}

TEST(WhisperStreaming, AgreementIgnoresCaseAndMarks) {
  EXPECT_EQ(agreedWords({" Hello,", " world", " again"}, {" hello", " World.", " more"}), 2U);
  EXPECT_EQ(agreedWords({}, {" a"}), 0U);
  EXPECT_EQ(agreedWords({" a", " b"}, {" a", " b"}), 2U);
}

// The detector: a tone over silence or over a steady hum is speech; the
// hum itself, however loud, and hiss are not.
TEST(SpeechDetector, HearsATonePastTheNoiseFloorOnly) {
  const WhisperSettings settings;
  std::mt19937 random(3);
  std::normal_distribution<double> gauss(0, 1);
  auto frames = [&](double noise, double tone, int count) {
    std::vector<int16_t> out(SpeechDetector::kFrameSamples * static_cast<size_t>(count));
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<int16_t>(
          noise * gauss(random) + tone * std::sin(2 * M_PI * 200 * static_cast<double>(i) / kRate));
    return out;
  };
  SpeechDetector detector(settings);
  EXPECT_EQ(detector.add(frames(0, 0, 100)), 0U);     // digital silence
  EXPECT_EQ(detector.add(frames(0, 6000, 50)), 50U);  // a tone after it
  SpeechDetector noisy(settings);
  EXPECT_EQ(noisy.add(frames(0, 3000, 500)), 0U);   // a steady loud hum
  EXPECT_GT(noisy.add(frames(0, 24000, 50)), 45U);  // louder, over it
  SpeechDetector hiss(settings);
  EXPECT_EQ(hiss.add(frames(0, 0, 100)), 0U);
  EXPECT_EQ(hiss.add(frames(4000, 0, 50)), 0U);  // loud hiss after silence
}

// Frames are cut from the stream as a whole, whatever the pieces.
TEST(SpeechDetector, CountsTheSameWhateverThePieces) {
  const std::vector<int16_t> audio = audioOf(wordsAt(0.5, 10, 0.3, 0.2), 6);
  SpeechDetector whole{WhisperSettings{}}, pieces{WhisperSettings{}};
  const size_t once = whole.add(audio);
  size_t total = 0;
  for (size_t offset = 0; offset < audio.size(); offset += 97)
    total += pieces.add(std::span<const int16_t>(audio).subspan(
        offset, std::min<size_t>(97, audio.size() - offset)));
  EXPECT_EQ(total, once);
  EXPECT_GT(once, 250U);
}

// Raw samples that sox makes from nothing with `effects`.
std::string soxMade(const std::vector<std::string>& effects) {
  test::ChildOptions options;
  options.path = "/usr/bin/env";
  options.argv = {"env", "sox", "-n", "-r",     "16000", "-b",  "16",
                  "-c",  "1",   "-e", "signed", "-t",    "raw", "-"};
  options.argv.insert(options.argv.end(), effects.begin(), effects.end());
  const test::ChildResult made = test::runChild(options);
  EXPECT_EQ(made.status, 0) << made.errors;
  std::string raw;
  for (const test::OutputLine& line : made.lines)
    raw += line.text + "\n";
  return raw + made.unterminated;
}

struct QuietCase {
  const char* name;
  std::vector<std::string> effects;
};

void PrintTo(const QuietCase& c, std::ostream* os) {
  *os << c.name;
}

class WhisperQuiet : public testing::TestWithParam<QuietCase> {};

// Whisper invents "Thank you." on silence and noise; none of it may reach
// the text.
TEST_P(WhisperQuiet, GivesNoWords) {
  WHISPER_TEST_MODEL_OR_SKIP(folder);
  const std::string raw = soxMade(GetParam().effects);
  ASSERT_GE(raw.size(), 16000U * 2 * 10);
  WhisperSpeech speech(folder, test::whisperSettings());
  const test::Recognised recognised = test::recognise(speech, raw);
  EXPECT_EQ(recognised.ending, NextResult::Kind::ended);
  EXPECT_FALSE(recognised.finalization);
  EXPECT_EQ(test::joinedFinals(recognised), "");
  for (const TranscriptionResult& result : recognised.results)
    EXPECT_EQ(result.text, "") << (result.isFinal ? "final" : "volatile");
}

INSTANTIATE_TEST_SUITE_P(
    Whisper, WhisperQuiet,
    testing::Values(QuietCase{"Silence", {"synth", "20", "whitenoise", "vol", "0"}},
                    QuietCase{"QuietWhiteNoise", {"synth", "20", "whitenoise", "vol", "0.02"}},
                    // Breaths: bursts of noise in the band of breath, rising
                    // and falling, a second and a half apart.
                    QuietCase{"Breathing",
                              {"synth", "1.0", "pinknoise", "sinc", "300-2500", "fade", "q", "0.4",
                               "1.0", "0.5", "vol", "0.25", "pad", "0", "1.5", "repeat", "7"}}),
    [](const auto& test) { return std::string(test.param.name); });

// How many clips of a set run here: all, or fewer when the environment
// asks (the sanitizer build).
size_t clipLimit() {
  const char* limit = std::getenv("TAVRIN_TEST_CLIP_LIMIT");
  return limit != nullptr && *limit != '\0' ? std::stoul(limit) : SIZE_MAX;
}

struct Errors {
  size_t words = 0, errors = 0;
};

// The word errors of the clips of a folder, each decoded on its own; the
// loose bound catches an engine that has broken, not one that is a little
// worse. These recordings chose no setting.
Errors clipErrors(WhisperSpeech& speech, const std::string& folder, size_t limit,
                  std::string (*audio)(const std::string& raw) = nullptr) {
  Errors total;
  std::vector<test::Clip> clips = test::clipsIn(folder);
  if (clips.size() > limit)
    clips.resize(limit);
  EXPECT_FALSE(clips.empty()) << folder;
  for (const test::Clip& clip : clips) {
    const std::string raw = test::wavData(folder + "/" + clip.id + ".wav");
    const std::string text = test::joinedFinals(test::recognise(speech, audio ? audio(raw) : raw));
    const std::vector<std::string> reference = test::words(clip.reference);
    const size_t errors = test::editDistance(reference, test::words(text));
    std::cout << clip.id << ": " << errors << " errors\n  ours: " << text
              << "\n  reference: " << clip.reference << "\n";
    total.words += reference.size();
    total.errors += errors;
  }
  std::cout << total.errors << " errors over " << total.words << " words\n";
  return total;
}

struct SetCase {
  const char* name;
  const char* folderVariable;
};

void PrintTo(const SetCase& c, std::ostream* os) {
  *os << c.name;
}

class WhisperSets : public testing::TestWithParam<SetCase> {};

TEST_P(WhisperSets, StayWithinALooseWordErrorBound) {
  WHISPER_TEST_MODEL_OR_SKIP(model);
  const char* folder = std::getenv(GetParam().folderVariable);
  ASSERT_NE(folder, nullptr);
  WhisperSpeech speech(model, test::whisperSettings());
  const Errors errors = clipErrors(speech, folder, clipLimit());
  ASSERT_GT(errors.words, 0U);
  EXPECT_LE(static_cast<double>(errors.errors), 0.3 * static_cast<double>(errors.words));
}

INSTANTIATE_TEST_SUITE_P(Whisper, WhisperSets,
                         testing::Values(SetCase{"LibriVox", "TAVRIN_TEST_LIBRIVOX"},
                                         SetCase{"Evaluation", "TAVRIN_TEST_EVALUATION"},
                                         SetCase{"CodeEvaluation", "TAVRIN_TEST_CODE_EVALUATION"}),
                         [](const auto& test) { return std::string(test.param.name); });

// A minute of evaluation speech with every pause taken out: it runs in
// many bounded windows, and the seams between them lose or double no more
// words than decoding the same clips (their pauses taken out too) one by
// one does, within a few.
TEST(Whisper, UnbrokenSpeechLosesNoWordsAtTheSeams) {
  WHISPER_TEST_MODEL_OR_SKIP(model);
  const std::string folder = std::getenv("TAVRIN_TEST_EVALUATION");
  WhisperSpeech speech(model, test::whisperSettings());
  std::string raw, reference;
  size_t used = 0;
  for (const test::Clip& clip : test::clipsIn(folder)) {
    if (raw.size() >= 16000 * 2 * 62)
      break;
    raw += test::withoutPauses(test::wavData(folder + "/" + clip.id + ".wav"));
    reference += clip.reference + " ";
    ++used;
  }
  ASSERT_GE(raw.size(), 16000U * 2 * 60) << "not a minute of speech";
  const Errors apart = clipErrors(speech, folder, used, test::withoutPauses);
  const std::string text = test::joinedFinals(test::recognise(speech, raw));
  const std::vector<std::string> ref = test::words(reference);
  const size_t together = test::editDistance(ref, test::words(text));
  std::cout << "unbroken: " << together << " errors over " << ref.size() << " words, clip by clip "
            << apart.errors << "\n  ours: " << text << "\n";
  EXPECT_LE(static_cast<double>(together),
            static_cast<double>(apart.errors) + 0.03 * static_cast<double>(ref.size()) + 2);
}

}  // namespace
}  // namespace tavrin::platform::whisper
