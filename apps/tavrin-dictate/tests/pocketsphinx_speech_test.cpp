// The recogniser layer on PocketSphinx, driven directly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "child_process.hpp"
#include "platform/pocketsphinx_speech.hpp"
#include "speech_samples.hpp"

namespace tavrin::platform {
namespace {

std::string speechSample() {
  const char* path = std::getenv("TAVRIN_TEST_SPEECH_SAMPLE");
  return test::readFile(path ? path : "");
}

using test::joinedFinals;
using test::recognise;
using test::Recognised;

TEST(PocketSphinx, OffersEnUsInSixteenKilohertzMonoPcm) {
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  EXPECT_EQ(speech.supportedLocales(), std::vector<std::string>{"en-US"});
  auto transcriber = speech.makeTranscriber("en-US", Preset::progressiveTranscription);
  const std::optional<AudioFormat> format = speech.bestAvailableAudioFormat({transcriber});
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (AudioFormat{SampleType::int16, 16000, 1, true}));
  AssetQuery assets = speech.assetInstallationRequest({transcriber});
  EXPECT_EQ(assets.request, nullptr);
  EXPECT_FALSE(assets.error);
  EXPECT_FALSE(speech.reserve("en-US"));
}

TEST(PocketSphinx, RecognisesSpeechWithVolatileThenFinalResults) {
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  const std::string raw = speechSample();
  ASSERT_FALSE(raw.empty());
  const Recognised recognised = recognise(speech, raw);
  EXPECT_EQ(recognised.ending, NextResult::Kind::ended);
  EXPECT_FALSE(recognised.finalization);
  ASSERT_FALSE(recognised.results.empty());
  EXPECT_FALSE(recognised.results.front().isFinal);
  EXPECT_TRUE(recognised.results.back().isFinal);
  EXPECT_EQ(joinedFinals(recognised), "go forward ten meters");
}

TEST(PocketSphinx, LaterUtterancesCarryALeadingSpace) {
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  const std::string raw = speechSample();
  const std::string silence(16000 * 2 * 2, '\0');  // two seconds
  const Recognised recognised = recognise(speech, raw + silence + raw);
  EXPECT_EQ(joinedFinals(recognised), "go forward ten meters go forward ten meters");
}

// Long speech without a pause is ended in bounded utterances as it comes,
// each cut where no word straddles it: the text reads as the same speech
// decoded whole does.
TEST(PocketSphinx, UnbrokenSpeechEndsInBoundedUtterances) {
  const std::string folder = std::getenv("TAVRIN_TEST_EVALUATION");
  std::string raw, reference;
  for (const test::Clip& clip : test::clipsIn(folder)) {
    if (raw.size() >= 16000 * 2 * 40)
      break;
    raw += test::wavData(folder + "/" + clip.id + ".wav");
    reference += clip.reference + " ";
  }
  raw = test::withoutPauses(raw);
  const double seconds = raw.size() / 2 / 16000.0;
  ASSERT_GT(seconds, 20);
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  const Recognised recognised = recognise(speech, raw);
  const size_t finals = std::count_if(recognised.results.begin(), recognised.results.end(),
                                      [](const TranscriptionResult& r) { return r.isFinal; });
  // At most the hard bound's audio to an utterance.
  EXPECT_GE(finals, static_cast<size_t>(seconds * 100 / EngineSettings{}.cutHardFrames));
  // Every text after the first final one, volatile or final, joins on with
  // a space, so that final and volatile texts together read as the whole
  // transcript across every cut.
  // (A text that starts with a punctuation mark, or follows a line break,
  // joins on without one.)
  bool anyFinal = false, afterBreak = false;
  for (const TranscriptionResult& result : recognised.results) {
    if (anyFinal && !afterBreak && !result.text.empty() &&
        std::string_view(",.?!\n").find(result.text.front()) == std::string_view::npos) {
      EXPECT_EQ(result.text.front(), ' ') << result.text;
    }
    if (result.isFinal && !result.text.empty()) {
      anyFinal = true;
      afterBreak = result.text.back() == '\n';
    }
  }
  // Against the engine's own tool on the same audio, which decodes it as
  // one utterance: cuts that lost, split or doubled words would show.
  const std::string wav = testing::TempDir() + "unbroken-" + std::to_string(getpid()) + ".wav";
  ASSERT_TRUE(test::writeWav(wav, raw));
  const std::string peer =
      test::peerTranscript(std::getenv("TAVRIN_TEST_PEER"), kPocketSphinxModelDir, wav);
  std::remove(wav.c_str());
  const std::string text = joinedFinals(recognised);
  std::cout << "reference: " << reference << "\nours: " << text << "\npeer: " << peer << "\n";
  const std::vector<std::string> ref = test::words(reference);
  const size_t ours = test::editDistance(ref, test::words(text));
  const size_t theirs = test::editDistance(ref, test::words(peer));
  std::cout << ours << " errors, peer " << theirs << " over " << ref.size() << " words\n";
  // The margin of the other word error gates: a cut that lost or doubled a
  // word at every cut would cost several times more.
  EXPECT_LE(static_cast<double>(ours), theirs + 0.02 * ref.size());
}

// Results reach the session as written text: the dictation says "I" three
// times, which the decoder hears as its word "i".
TEST(PocketSphinx, ResultsAreWrittenText) {
  const std::string folder = std::getenv("TAVRIN_TEST_EVALUATION");
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  const Recognised recognised = recognise(speech, test::wavData(folder + "/evaluation-10.wav"));
  ASSERT_FALSE(recognised.results.empty());
  size_t firstPersons = 0;
  for (const TranscriptionResult& result : recognised.results) {
    for (const std::string& word : test::words(result.text)) {
      if (word == "i")
        ++firstPersons;
    }
    std::istringstream words(result.text);
    for (std::string word; words >> word;) {
      EXPECT_NE(word, "i") << result.text;
    }
  }
  EXPECT_GT(firstPersons, 0U) << "the decoder heard no \"i\": " << joinedFinals(recognised);
}

// The vocabulary of code is heard and written as it is written: the
// coding dictation says "readme" and "yaml", which the general model alone
// does not know.
TEST(PocketSphinx, HearsTheVocabularyOfCodeInItsWrittenForm) {
  const std::string folder = std::getenv("TAVRIN_TEST_CODE_EVALUATION");
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  std::string finals;
  for (const char* clip : {"/code-evaluation-07.wav", "/code-evaluation-09.wav"})
    finals += joinedFinals(recognise(speech, test::wavData(folder + clip))) + " ";
  std::istringstream words(finals);
  std::vector<std::string> heard;
  for (std::string word; words >> word;)
    heard.push_back(word.substr(0, word.find_last_not_of(",.?!") + 1));
  for (const char* written : {"README", "YAML"}) {
    EXPECT_NE(std::find(heard.begin(), heard.end(), written), heard.end())
        << written << " not in: " << finals;
  }
}

struct CutCase {
  const char* name;
  int frames;
  bool anywhere;
  void (*adjust)(EngineSettings&);
  int expected;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class CutPoints : public testing::TestWithParam<CutCase> {};

// One utterance of four words with pauses of 12, 20 and 6 frames between
// them, under the bounds each case sets.
TEST_P(CutPoints, HonourEveryBound) {
  const CutCase& c = GetParam();
  const std::vector<Segment> path = {{"<sil>", 0, 9, true},     {"a", 10, 99, false},
                                     {"<sil>", 100, 111, true}, {"b", 112, 199, false},
                                     {"<sil>", 200, 219, true}, {"c", 220, 289, false},
                                     {"<sil>", 290, 295, true}, {"d", 296, 349, false}};
  EngineSettings settings;
  settings.cutKeepFrames = 100;
  settings.cutLookaheadFrames = 20;
  settings.cutPauseFrames = 10;
  settings.cutTailFrames = 1000;
  c.adjust(settings);
  EXPECT_EQ(cutPoint(path, c.frames, c.anywhere, settings), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    PocketSphinx, CutPoints,
    testing::Values(CutCase{"LongestPauseWins", 350, false, [](EngineSettings&) {}, 210},
                    CutCase{"LongestPauseWinsOverALaterShorterOne", 350, false,
                            [](EngineSettings& s) { s.cutPauseFrames = 6; }, 210},
                    CutCase{"PausesShorterThanTheBoundAreNone", 350, false,
                            [](EngineSettings& s) { s.cutPauseFrames = 21; }, -1},
                    CutCase{"PauseInsideTheLookaheadIsSkipped", 235, false, [](EngineSettings&) {},
                            106},
                    CutCase{"PauseBeforeTheKeptStartIsSkipped", 235, false,
                            [](EngineSettings& s) { s.cutKeepFrames = 107; }, -1},
                    CutCase{"PauseFartherBackThanTheTailIsSkipped", 350, false,
                            [](EngineSettings& s) { s.cutTailFrames = 139; }, -1},
                    CutCase{"PauseRightAtTheTailBound", 350, false,
                            [](EngineSettings& s) { s.cutTailFrames = 140; }, 210},
                    CutCase{"NoPauseMeansNoSoftCut", 350, false,
                            [](EngineSettings& s) { s.cutPauseFrames = 30; }, -1},
                    CutCase{"HardCutAtTheLastBoundaryBeforeTheLookahead", 350, true,
                            [](EngineSettings& s) { s.cutPauseFrames = 30; }, 296},
                    CutCase{"HardCutKeepsTheLastWordBeforeTheLookahead", 315, true,
                            [](EngineSettings& s) { s.cutPauseFrames = 30; }, 290},
                    CutCase{"HardCutKeepsTheKeptStart", 350, true,
                            [](EngineSettings& s) {
                              s.cutPauseFrames = 30;
                              s.cutKeepFrames = 297;
                            },
                            -1},
                    CutCase{"HardCutRightAtTheKeptStart", 350, true,
                            [](EngineSettings& s) {
                              s.cutPauseFrames = 30;
                              s.cutKeepFrames = 296;
                            },
                            296}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PocketSphinx, SilenceGivesNoResultAtAll) {
  PocketSphinxSpeech speech(kPocketSphinxModelDir, test::engineSettings());
  const Recognised recognised = recognise(speech, std::string(16000 * 2 * 3, '\0'));
  EXPECT_EQ(recognised.ending, NextResult::Kind::ended);
  EXPECT_TRUE(recognised.results.empty());
}

TEST(PocketSphinx, MissingModelNamesTheDebianPackage) {
  PocketSphinxSpeech speech("/nonexistent/model", test::engineSettings());
  auto transcriber = speech.makeTranscriber("en-US", Preset::progressiveTranscription);
  AssetQuery assets = speech.assetInstallationRequest({transcriber});
  ASSERT_NE(assets.request, nullptr);
  const std::optional<Error> failure = assets.request->downloadAndInstall();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->description.find("pocketsphinx-en-us"), std::string::npos);
  auto analyzer = speech.makeAnalyzer({transcriber});
  InputQueue queue = makeInputQueue();
  const std::optional<Error> started = analyzer->start(std::move(queue.sequence));
  ASSERT_TRUE(started);
  EXPECT_NE(started->description.find("pocketsphinx-en-us"), std::string::npos);
}

int authorizationOf(PocketSphinxSpeech& speech) {
  std::promise<int> answer;
  speech.requestAuthorization([&answer](int status) { answer.set_value(status); });
  return answer.get_future().get();
}

// A copy of the installed model, linked file by file, with the acoustic
// model's mdef emptied or cut to half: the decoder library ends its
// process on the first (exit) and crashes on the second.
class DamagedModelCopy {
 public:
  explicit DamagedModelCopy(bool emptied) {
    char folder[] = "/tmp/tavrin-model-XXXXXX";
    if (mkdtemp(folder) == nullptr)
      return;
    dir_ = folder;
    const std::string installed = kPocketSphinxModelDir;
    mkdir((dir_ + "/en-us").c_str(), 0700);
    for (const char* name :
         {"en-us.lm.bin", "cmudict-en-us.dict", "en-us/feat.params", "en-us/means",
          "en-us/noisedict", "en-us/sendump", "en-us/transition_matrices", "en-us/variances"}) {
      ok_ = symlink((installed + "/" + name).c_str(), (dir_ + "/" + name).c_str()) == 0;
      if (!ok_)
        return;
    }
    const std::string mdef = test::readFile(installed + "/en-us/mdef");
    const std::string kept = emptied ? std::string() : mdef.substr(0, mdef.size() / 2);
    std::ofstream out(dir_ + "/en-us/mdef", std::ios::binary);
    out << kept;
    ok_ = !mdef.empty() && out.good();
  }
  ~DamagedModelCopy() {
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  DamagedModelCopy(const DamagedModelCopy&) = delete;
  DamagedModelCopy& operator=(const DamagedModelCopy&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Loaded here, either model would end this test program.
TEST(PocketSphinx, DamagedModelIsRefusedWithoutEndingTheProcess) {
  for (const bool emptied : {true, false}) {
    SCOPED_TRACE(emptied ? "mdef emptied" : "mdef halved");
    const DamagedModelCopy model(emptied);
    ASSERT_TRUE(model.ok());
    PocketSphinxSpeech speech(model.dir(), test::engineSettings());
    auto transcriber = speech.makeTranscriber("en-US", Preset::progressiveTranscription);
    EXPECT_EQ(speech.assetInstallationRequest({transcriber}).request, nullptr);  // it is there
    auto analyzer = speech.makeAnalyzer({transcriber});
    const std::optional<Error> started = analyzer->start(makeInputQueue().sequence);
    ASSERT_TRUE(started);
    EXPECT_NE(started->description.find("could not be loaded"), std::string::npos);
    EXPECT_EQ(authorizationOf(speech), 2);
  }
}

TEST(PocketSphinx, AuthorizedOnlyWhenTheModelLoads) {
  PocketSphinxSpeech installed(kPocketSphinxModelDir, test::engineSettings());
  EXPECT_EQ(authorizationOf(installed), 3);
  PocketSphinxSpeech missing("/nonexistent/model", test::engineSettings());
  EXPECT_EQ(authorizationOf(missing), 2);
}

}  // namespace
}  // namespace tavrin::platform
