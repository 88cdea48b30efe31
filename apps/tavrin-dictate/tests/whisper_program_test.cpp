// The real program over pipes with the engine chosen by its environment:
// the choice itself, the Whisper engine on the test model, and on damaged
// copies of it, each of which ends setup with exactly one error event.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"
#include "speech_samples.hpp"
#include "whisper_test_model.hpp"

namespace tavrin::test {
namespace {

const std::string kSetupFailed = "speech setup failed: ";

ChildOptions dictate(std::optional<std::string> engine, std::optional<std::string> model,
                     std::vector<std::string> args = {}) {
  ChildOptions options;
  const char* path = std::getenv("TAVRIN_DICTATE");
  options.path = path != nullptr ? path : "";
  options.argv = {options.path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = withVariable(currentEnvironment(), "TAVRIN_DICTATE_ENGINE", engine);
  options.env = withVariable(*options.env, "TAVRIN_DICTATE_MODEL", model);
  // No test reaches the hub through the program.
  options.env = withVariable(*options.env, "HF_HUB_OFFLINE", "1");
  return options;
}

// Exactly one line, an error event whose message starts with `prefix`, and
// exit status 1.
void expectOneSetupFailure(const ChildResult& result, const std::string& prefix) {
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.unterminated, "");
  const Stream stream = summarize(result);
  ASSERT_EQ(result.lines.size(), 1U);
  ASSERT_EQ(stream.errors.size(), 1U);
  EXPECT_EQ(stream.errors[0].rfind(prefix, 0), 0U) << stream.errors[0];
}

// Two seconds of silence, and the end of input.
const std::string kSilence(16000 * 2 * 2, '\0');

struct EngineCase {
  const char* name;
  std::optional<std::string> engine;
  bool whisper;  // the Whisper engine runs; else PocketSphinx
};

void PrintTo(const EngineCase& c, std::ostream* os) {
  *os << c.name;
}

class EngineChoice : public testing::TestWithParam<EngineCase> {};

// Given a model folder that does not exist, the Whisper engine fails its
// setup on it, and PocketSphinx, which reads no such variable, runs.
TEST_P(EngineChoice, PicksTheEngineByName) {
  const EngineCase& c = GetParam();
  const ChildResult result = runChild(dictate(c.engine, "/nonexistent/whisper-model"), kSilence);
  if (c.whisper) {
    expectOneSetupFailure(result,
                          kSetupFailed + "model: the folder /nonexistent/whisper-model has no ");
  } else {
    const Stream stream = summarize(result);
    expectCleanEnding(result, stream);
    EXPECT_EQ(stream.finalText, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Program, EngineChoice,
                         testing::Values(EngineCase{"Unset", std::nullopt, true},
                                         EngineCase{"Empty", "", true},
                                         EngineCase{"Whisper", "whisper", true},
                                         EngineCase{"PocketSphinx", "pocketsphinx", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Program, UnknownEngineFailsSetup) {
  for (const char* name : {"Whisper", "pocketsphinx ", "vosk"}) {
    SCOPED_TRACE(name);
    const ChildResult result = runChild(dictate(name, std::nullopt), kSilence);
    expectOneSetupFailure(result, kSetupFailed + "unknown engine \"" + name + "\"");
    const ChildResult asked = runChild(dictate(name, std::nullopt, {"--request-authorization"}));
    EXPECT_EQ(asked.status, 1);
    ASSERT_EQ(asked.lines.size(), 1U);
    EXPECT_EQ(asked.lines[0].text, R"({"speechRecognition":"restricted"})");
  }
}

// A silent run on the Whisper engine gives what it gives on the other: the
// final empty text, then stopped.
TEST(WhisperProgram, SilenceGivesAnEmptyFinalThenStopped) {
  WHISPER_TEST_MODEL_OR_SKIP(folder);
  const ChildResult result = runChild(dictate("whisper", folder), std::string(16000 * 2 * 5, '\0'));
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_EQ(stream.finalText, "");
  EXPECT_TRUE(stream.interims.empty());
}

// Speech at the pace of a microphone: interims while it comes, each the
// whole text so far, and the final text once the input ends.
TEST(WhisperProgram, SpeechGivesInterimsWhileItComesThenTheFinalText) {
  WHISPER_TEST_MODEL_OR_SKIP(folder);
  const char* sample = std::getenv("TAVRIN_TEST_SPEECH_SAMPLE");
  ASSERT_NE(sample, nullptr);
  const std::string speech = readFile(sample) + std::string(16000 * 2, '\0');
  Child child(dictate("whisper", folder));
  ASSERT_TRUE(child.started());
  // Paced audio starts once the worker listens.
  ASSERT_TRUE(waitForChildThread(child.pid(), "tavrin.dictate."));
  auto next = std::chrono::steady_clock::now();
  for (size_t offset = 0; offset < speech.size(); offset += 3200) {
    ASSERT_TRUE(child.write(std::string_view(speech).substr(offset, 3200)));
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
  }
  const ChildResult result = child.finish();
  const Stream stream = summarize(result);
  expectCleanEnding(result, stream);
  EXPECT_NE(std::find(stream.interimBeforeInputClosed.begin(),
                      stream.interimBeforeInputClosed.end(), true),
            stream.interimBeforeInputClosed.end())
      << "no interim while the audio came";
  const std::vector<std::string> heard = words(stream.finalText);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "forward"), heard.end()) << stream.finalText;
  // Each interim is the whole text so far: the final text never shrinks.
  EXPECT_FALSE(stream.interims.empty());
  EXPECT_EQ(stream.interims.back(), stream.finalText);
}

TEST(WhisperProgram, AuthorizedWhenTheModelLoads) {
  WHISPER_TEST_MODEL_OR_SKIP(folder);
  const ChildResult result = runChild(dictate(std::nullopt, folder, {"--request-authorization"}));
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(result.lines.size(), 1U);
  EXPECT_EQ(result.lines[0].text, R"({"speechRecognition":"authorized"})");
  EXPECT_EQ(result.errors, "");
}

// A copy of the test model, each file linked, but one damaged.
enum class Damage { truncated, lyingHeader, missing, emptied, configMismatch };

struct DamageCase {
  const char* name;
  const char* file;
  Damage damage;
  // What the error says after "speech setup failed: ".
  const char* says;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedCopy {
 public:
  DamagedCopy(const std::string& model, const DamageCase& c) {
    char folder[] = "/tmp/tavrin-whisper-model-XXXXXX";
    if (mkdtemp(folder) == nullptr)
      return;
    dir_ = folder;
    for (const auto& entry : std::filesystem::directory_iterator(model)) {
      const std::string name = entry.path().filename();
      if (name != c.file && symlink(entry.path().c_str(), (dir_ + "/" + name).c_str()) != 0)
        return;
    }
    if (c.damage == Damage::missing) {
      ok_ = true;
      return;
    }
    std::string content = readFile(model + "/" + c.file);
    if (content.empty())
      return;
    switch (c.damage) {
      case Damage::truncated:
        content.resize(content.size() / 2);
        break;
      case Damage::lyingHeader: {
        // One shape in the header, one larger in its first dimension: the
        // offsets no longer hold the tensor it names.
        const size_t shape = content.find("\"shape\":[");
        if (shape == std::string::npos || shape > 100000)
          return;
        char& digit = content[shape + 9];
        if (digit < '1' || digit > '8')
          return;
        ++digit;
        break;
      }
      case Damage::emptied:
        content.clear();
        break;
      case Damage::configMismatch: {
        // Tiny's width, said to be base's.
        const size_t width = content.find("\"d_model\": 384");
        if (width == std::string::npos)
          return;
        content.replace(width, 14, "\"d_model\": 512");
        break;
      }
      case Damage::missing:
        break;
    }
    std::ofstream out(dir_ + "/" + c.file, std::ios::binary);
    out << content;
    ok_ = static_cast<bool>(out.flush());
  }
  ~DamagedCopy() {
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  DamagedCopy(const DamagedCopy&) = delete;
  DamagedCopy& operator=(const DamagedCopy&) = delete;

  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

class DamagedWhisperModel : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedWhisperModel, GivesOneErrorEventInDictationAndRestrictedAuthorization) {
  WHISPER_TEST_MODEL_OR_SKIP(model);
  const DamageCase& c = GetParam();
  const DamagedCopy copy(model, c);
  ASSERT_TRUE(copy.ok());
  std::string says = c.says;
  if (says.find("%s") != std::string::npos)
    says.replace(says.find("%s"), 2, copy.dir());
  expectOneSetupFailure(runChild(dictate("whisper", copy.dir()), kSilence), kSetupFailed + says);
  const ChildResult asked = runChild(dictate("whisper", copy.dir(), {"--request-authorization"}));
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.errors, "");
  ASSERT_EQ(asked.lines.size(), 1U);
  EXPECT_EQ(asked.lines[0].text, R"({"speechRecognition":"restricted"})");
}

constexpr const char* kNotLoaded = "the speech model could not be loaded: ";

INSTANTIATE_TEST_SUITE_P(
    WhisperProgram, DamagedWhisperModel,
    testing::Values(DamageCase{"WeightsTruncated", "model.safetensors", Damage::truncated,
                               kNotLoaded},
                    DamageCase{"HeaderLies", "model.safetensors", Damage::lyingHeader, kNotLoaded},
                    DamageCase{"TokenizerFileMissing", "vocab.json", Damage::missing,
                               "model: the folder %s has no vocab.json"},
                    DamageCase{"TokenizerFileEmptied", "vocab.json", Damage::emptied, kNotLoaded},
                    DamageCase{"ConfigDoesNotMatchTheWeights", "config.json",
                               Damage::configMismatch, kNotLoaded},
                    DamageCase{"ConfigTruncated", "config.json", Damage::truncated, kNotLoaded}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin::test
