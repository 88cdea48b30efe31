// The real program on real speech: Debian's PocketSphinx test recordings and
// our own evaluation dictation read by synthetic voices, fed through
// standard input, judged against the reference transcription and against
// the engine's own pocketsphinx_continuous on the same model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"
#include "platform/pocketsphinx_speech.hpp"
#include "speech_samples.hpp"

namespace tavrin::test {
namespace {

constexpr size_t kWriteBytes = 3200;  // 100 ms of audio

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string speechSample() {
  return readFile(env("TAVRIN_TEST_SPEECH_SAMPLE"));
}

ChildOptions dictate() {
  ChildOptions options;
  options.path = env("TAVRIN_DICTATE");
  options.argv = {options.path};
  return options;
}

// Writes the audio in 3200-byte writes, one every interval (none: as fast
// as the pipe takes them). Paced audio is held open until the first interim
// line arrives (within a generous bound), so that a machine too busy to
// decode at the pace still shows whether results come while audio does.
// Then closes standard input.
ChildResult dictateAudio(const std::string& audio,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(0)) {
  Child child(dictate());
  if (interval.count() > 0) {
    // Paced audio starts once the worker listens: its audio queue's thread
    // exists only after setup succeeded, so that a slow model load does not
    // turn live audio into a backlog.
    EXPECT_TRUE(waitForChildThread(child.pid(), "tavrin.dictate."));
  }
  auto firstInterim = std::async(std::launch::async, [&child] {
    return child.waitForLine(
        [](const std::string& line) { return line.find("\"interim\"") != std::string::npos; });
  });
  auto next = std::chrono::steady_clock::now();
  for (size_t offset = 0; offset < audio.size(); offset += kWriteBytes) {
    if (!child.write(std::string_view(audio).substr(offset, kWriteBytes)))
      break;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  if (interval.count() > 0)
    firstInterim.wait_for(std::chrono::seconds(30));
  ChildResult result = child.finish();
  firstInterim.wait();
  return result;
}

std::string peerTranscript(const std::string& wavPath) {
  return test::peerTranscript(env("TAVRIN_TEST_PEER"), platform::kPocketSphinxModelDir, wavPath);
}

struct ClipRun {
  ChildResult result;
  Stream stream;
  std::string peer;
};

// How many clips run here: all five, or fewer when the environment asks.
size_t clipLimit() {
  const std::string limit = env("TAVRIN_TEST_CLIP_LIMIT");
  return limit.empty() ? SIZE_MAX : std::stoul(limit);
}

struct WordErrors {
  size_t referenceWords = 0, ours = 0, peer = 0;
};

// Scores every run against its clip's reference, prints both transcripts
// and returns the totals.
WordErrors scoreRuns(const std::vector<Clip>& clips, const std::vector<ClipRun>& runs) {
  WordErrors errors;
  for (size_t i = 0; i < clips.size(); ++i) {
    const std::vector<std::string> reference = words(clips[i].reference);
    errors.referenceWords += reference.size();
    errors.ours += editDistance(reference, words(runs[i].stream.finalText));
    errors.peer += editDistance(reference, words(runs[i].peer));
    std::cout << clips[i].id << "\n  ours: " << runs[i].stream.finalText
              << "\n  peer: " << runs[i].peer << "\n";
  }
  std::cout << "word errors: tavrin-dictate " << errors.ours << ", pocketsphinx_continuous "
            << errors.peer << " over " << errors.referenceWords << " words\n";
  return errors;
}

// The peer on every clip at once, so that it does not compete with the
// runs of ours that follow.
void runPeer(const std::string& folder, const std::vector<Clip>& clips,
             std::vector<ClipRun>& runs) {
  std::vector<std::thread> peers;
  for (size_t i = 0; i < clips.size(); ++i)
    peers.emplace_back(
        [&, i] { runs[i].peer = peerTranscript(folder + "/" + clips[i].id + ".wav"); });
  for (std::thread& peer : peers)
    peer.join();
}

// A set of recordings that played no part in choosing the engine settings.
struct SpeechSet {
  const char* name;
  const char* folderVariable;  // environment variable naming its folder
  size_t clips;
  // Paced at real time, as a microphone would deliver it, and checked to
  // give results while audio still arrives; otherwise written as fast as
  // the pipe takes it, which gives the decoder the same 100 ms chunks.
  bool paced;
  // The share of the peer's errors allowed, before the margin: on coding
  // dictation the vocabulary and the model of code must win clearly, while
  // on general speech the program may trade a little accuracy for speed.
  double peerShare = 1.0;
};

void PrintTo(const SpeechSet& set, std::ostream* os) {
  *os << set.name;
}

class SpeechSets : public testing::TestWithParam<SpeechSet> {};

// Our errors are at most the given share of the engine's own tool's on its
// stock model, plus 2 % of the words.
TEST_P(SpeechSets, StreamAndMatchThePeersWordErrorRate) {
  const SpeechSet& set = GetParam();
  const std::string folder = env(set.folderVariable);
  std::vector<Clip> clips = clipsIn(folder);
  ASSERT_EQ(clips.size(), set.clips);
  clips.resize(std::min(clips.size(), clipLimit()));
  std::vector<ClipRun> runs(clips.size());
  runPeer(folder, clips, runs);
  // One clip at a time, so that a small machine keeps up with the pace.
  for (size_t i = 0; i < clips.size(); ++i) {
    runs[i].result = dictateAudio(wavData(folder + "/" + clips[i].id + ".wav"),
                                  std::chrono::milliseconds(set.paced ? 100 : 0));
    runs[i].stream = summarize(runs[i].result);
  }
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i].id);
    expectCleanEnding(runs[i].result, runs[i].stream);
    ASSERT_FALSE(runs[i].stream.interims.empty());
    if (set.paced) {
      EXPECT_TRUE(runs[i].stream.interimBeforeInputClosed.front())
          << "no interim while audio arrived";
    }
  }
  const WordErrors errors = scoreRuns(clips, runs);
  // The gate holds for a whole set: a few clips of it (the sanitized
  // build's, where decoding is slow) are too few words for a 2 % margin,
  // and the decoder's arithmetic is the same in every build.
  if (clips.size() < set.clips) {
    std::printf("word errors not gated: %zu of the set's %zu clips\n", clips.size(), set.clips);
    return;
  }
  EXPECT_LE(static_cast<double>(errors.ours),
            set.peerShare * errors.peer + 0.02 * errors.referenceWords);
}

// Debian's LibriVox recordings of the engine's own tests, and our own
// evaluation dictation, general (speech/evaluation.txt) and of code
// (speech/code-evaluation.txt), read by voices that the tuning recordings
// do not use. The bench aims at half the peer's errors on code; the test
// holds three quarters, so that an engine update does not fail it.
INSTANTIATE_TEST_SUITE_P(
    Speech, SpeechSets,
    testing::Values(SpeechSet{"LibriVox", "TAVRIN_TEST_LIBRIVOX", 5, true},
                    SpeechSet{"Evaluation", "TAVRIN_TEST_EVALUATION", 12, false},
                    SpeechSet{"CodeEvaluation", "TAVRIN_TEST_CODE_EVALUATION", 12, false, 0.75}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Speech, GoForwardTenMeters) {
  const ChildResult result = dictateAudio(speechSample());
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_EQ(stream.finalText, "go forward ten meters");
  ASSERT_FALSE(stream.interims.empty());
  EXPECT_EQ(stream.interims.back(), "go forward ten meters");
}

std::string noise(size_t samples, int amplitude, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> sample(-amplitude, amplitude);
  std::string bytes(samples * 2, '\0');
  for (size_t i = 0; i < samples; ++i) {
    const auto value = static_cast<uint16_t>(sample(random));
    bytes[2 * i] = static_cast<char>(value & 0xff);
    bytes[2 * i + 1] = static_cast<char>(value >> 8);
  }
  return bytes;
}

struct BadInput {
  const char* name;
  std::string (*audio)();
  const char* finalText;  // null: any text
};

void PrintTo(const BadInput& c, std::ostream* os) {
  *os << c.name;
}

class BadInputs : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, GiveValidLinesOneFinalAndExitZero) {
  const BadInput& c = GetParam();
  const ChildResult result = dictateAudio(c.audio());
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_TRUE(stream.errors.empty());
  if (c.finalText != nullptr) {
    EXPECT_EQ(stream.finalText, c.finalText);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Speech, BadInputs,
    testing::Values(BadInput{"Empty", [] { return std::string(); }, ""},
                    BadInput{"OneByte", [] { return std::string(1, '\x7f'); }, ""},
                    BadInput{"OddByteCount", [] { return speechSample() + "\x01"; },
                             "go forward ten meters"},
                    BadInput{"LoudNoise", [] { return noise(16000 * 5, 30000, 7); }, nullptr},
                    // Ten minutes, mostly faint noise, with speech at both ends.
                    BadInput{"TenMinutes",
                             [] {
                               const std::string speech = speechSample();
                               const size_t total = 16000 * 2 * 600;
                               std::string audio = speech + noise(total / 2, 30, 3);
                               audio.resize(total - speech.size() - 16000 * 2, '\0');
                               return audio + speech + std::string(16000 * 2, '\0');
                             },
                             "go forward ten meters go forward ten meters"}),
    [](const auto& test) { return std::string(test.param.name); });

// However the parent splits its writes, the helper reads the same chunks.
TEST(Speech, WritesSplitAtArbitraryBoundaries) {
  const std::string audio = speechSample();
  Child child(dictate());
  std::mt19937 random(11);
  std::uniform_int_distribution<size_t> size(1, 7001);
  for (size_t offset = 0; offset < audio.size();) {
    const size_t n = std::min(size(random), audio.size() - offset);
    ASSERT_TRUE(child.write(std::string_view(audio).substr(offset, n)));
    offset += n;
    if (random() % 4 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const ChildResult result = child.finish();
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_EQ(stream.finalText, "go forward ten meters");
}

// A parent that leaves the pipe non-blocking must not end the run early:
// "no data yet" is not the end of input.
TEST(Speech, NonBlockingStandardInputIsWaitedOn) {
  ChildOptions options = dictate();
  options.nonBlockingInput = true;
  Child child(options);
  const std::string audio = speechSample();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (size_t offset = 0; offset < audio.size(); offset += kWriteBytes) {
    ASSERT_TRUE(child.write(std::string_view(audio).substr(offset, kWriteBytes)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const ChildResult result = child.finish();
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_EQ(stream.finalText, "go forward ten meters");
}

}  // namespace
}  // namespace tavrin::test
