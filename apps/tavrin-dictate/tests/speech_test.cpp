// The real program on real speech: Debian's PocketSphinx test recordings fed
// through standard input, judged against the reference transcription and
// against the engine's own pocketsphinx_continuous on the same model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"
#include "platform/pocketsphinx_speech.hpp"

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

// The samples of a RIFF/WAVE file's data chunk.
std::string wavData(const std::string& path) {
  const std::string file = readFile(path);
  size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::string id = file.substr(at, 4);
    const uint32_t size = static_cast<uint8_t>(file[at + 4]) |
                          static_cast<uint8_t>(file[at + 5]) << 8 |
                          static_cast<uint8_t>(file[at + 6]) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(file[at + 7])) << 24;
    if (id == "data")
      return file.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) {
    for (char& c : word)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(word);
  }
  return out;
}

size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct Clip {
  std::string id;
  std::string reference;
};

// "<s> words </s> (id)" per line.
std::vector<Clip> librivoxClips() {
  std::ifstream in(env("TAVRIN_TEST_LIBRIVOX") + "/transcription");
  std::vector<Clip> clips;
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      for (size_t at; (at = text.find(tag)) != std::string::npos;)
        text.erase(at, std::string(tag).size());
    }
    clips.push_back({line.substr(open + 1, close - open - 1), text});
  }
  return clips;
}

ChildOptions dictate() {
  ChildOptions options;
  options.path = env("TAVRIN_DICTATE");
  options.argv = {options.path};
  return options;
}

// Writes the audio in 3200-byte writes, one every interval (none: as fast
// as the pipe takes them), then closes standard input.
ChildResult dictateAudio(const std::string& audio,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(0)) {
  Child child(dictate());
  if (interval.count() > 0) {
    // Paced audio starts once the worker listens: its audio queue's thread
    // exists only after setup succeeded, so that a slow model load does not
    // turn live audio into a backlog.
    EXPECT_TRUE(waitForChildThread(child.pid(), "tavrin.dictate."));
  }
  auto next = std::chrono::steady_clock::now();
  for (size_t offset = 0; offset < audio.size(); offset += kWriteBytes) {
    if (!child.write(std::string_view(audio).substr(offset, kWriteBytes)))
      break;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  return child.finish();
}

std::string peerTranscript(const std::string& wavPath) {
  const std::string model = platform::kPocketSphinxModelDir;
  ChildOptions options;
  options.path = env("TAVRIN_TEST_PEER");
  options.argv = {options.path,
                  "-infile",
                  wavPath,
                  "-hmm",
                  model + "/en-us",
                  "-lm",
                  model + "/en-us.lm.bin",
                  "-dict",
                  model + "/cmudict-en-us.dict",
                  "-logfn",
                  "/dev/null"};
  const ChildResult result = runChild(options);
  EXPECT_EQ(result.status, 0);
  std::string text;
  for (const OutputLine& line : result.lines)
    text += line.text + " ";
  return text;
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

TEST(Speech, LibriVoxClipsStreamAndMatchThePeersWordErrorRate) {
  std::vector<Clip> clips = librivoxClips();
  ASSERT_EQ(clips.size(), 5U);
  clips.resize(std::min(clips.size(), clipLimit()));
  std::vector<ClipRun> runs(clips.size());
  auto wavOf = [&](size_t i) { return env("TAVRIN_TEST_LIBRIVOX") + "/" + clips[i].id + ".wav"; };
  // The peer first, all clips at once, so that it does not compete with the
  // paced runs.
  std::vector<std::thread> peers;
  for (size_t i = 0; i < clips.size(); ++i)
    peers.emplace_back([&, i] { runs[i].peer = peerTranscript(wavOf(i)); });
  for (std::thread& peer : peers)
    peer.join();
  // Paced at real time, as a microphone would deliver it, one clip at a
  // time so that a small machine keeps up with the pace.
  for (size_t i = 0; i < clips.size(); ++i) {
    runs[i].result = dictateAudio(wavData(wavOf(i)), std::chrono::milliseconds(100));
    runs[i].stream = summarize(runs[i].result);
  }

  size_t referenceWords = 0, ourErrors = 0, peerErrors = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(clips[i].id);
    const ClipRun& run = runs[i];
    expectCleanEnding(run.result, run.stream);
    ASSERT_FALSE(run.stream.interims.empty());
    EXPECT_TRUE(run.stream.interimBeforeInputClosed.front()) << "no interim while audio arrived";
    const std::vector<std::string> reference = words(clips[i].reference);
    referenceWords += reference.size();
    ourErrors += editDistance(reference, words(run.stream.finalText));
    peerErrors += editDistance(reference, words(run.peer));
    std::cout << clips[i].id << "\n  ours: " << run.stream.finalText << "\n  peer: " << run.peer
              << "\n";
  }
  const double ourRate = static_cast<double>(ourErrors) / referenceWords;
  const double peerRate = static_cast<double>(peerErrors) / referenceWords;
  std::cout << "word error rate: tavrin-dictate " << ourRate << ", pocketsphinx_continuous "
            << peerRate << " over " << referenceWords << " words\n";
  EXPECT_LE(ourErrors, peerErrors);
}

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
