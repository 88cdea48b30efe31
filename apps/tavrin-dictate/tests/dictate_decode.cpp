// Decodes recordings through the program's own recogniser layer, with
// engine settings changed from the command line, for choosing them:
//
//   dictate-decode [--engine pocketsphinx|whisper] [--model MODEL]
//                  [--set NAME=VALUE]... [--pace X] FILE...
//
// The engine is PocketSphinx unless --engine says otherwise; each --set
// names a field of that engine's settings (EngineSettings or
// WhisperSettings). MODEL is a hub model or a folder, as
// TAVRIN_DICTATE_MODEL (which it defaults to) names it; a hub model that is
// not in the cache is installed first.
//
// FILE is a 16 kHz 16-bit mono WAVE file, or raw samples if its name does
// not end in ".wav". Audio goes in as 100 ms inputs, as fast as they are
// taken, or X times faster than real time with --pace. Prints one line per
// file, "FILE<TAB>cpu SECONDS<TAB>close MS<TAB>TRANSCRIPT", where cpu is the
// process's user+system time for that file (model load included) and close
// is the time from the end of its input to the end of its results, and a
// line break in the transcript is written as the two characters "\n"; then
// "total<TAB>cpu SECONDS". Exit status 2 on a usage error, 1 when a file
// cannot be read or decoded.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child_process.hpp"
#include "platform/pocketsphinx_speech.hpp"
#include "platform/whisper/whisper_speech.hpp"
#include "speech_samples.hpp"

namespace tavrin {
namespace {

using platform::EngineSettings;
using platform::whisper::WhisperSettings;

template <class Settings>
using Field =
    std::variant<bool Settings::*, int Settings::*, double Settings::*, std::string Settings::*>;

template <class Settings>
struct NamedField {
  const char* name;
  Field<Settings> field;
};

// Every field of EngineSettings, by its own name.
const NamedField<EngineSettings> kFields[] = {
    {"fwdflat", &EngineSettings::fwdflat},
    {"bestpath", &EngineSettings::bestpath},
    {"beam", &EngineSettings::beam},
    {"wbeam", &EngineSettings::wbeam},
    {"pbeam", &EngineSettings::pbeam},
    {"lpbeam", &EngineSettings::lpbeam},
    {"lponlybeam", &EngineSettings::lponlybeam},
    {"maxhmmpf", &EngineSettings::maxhmmpf},
    {"maxwpf", &EngineSettings::maxwpf},
    {"pl_window", &EngineSettings::pl_window},
    {"topn", &EngineSettings::topn},
    {"ds", &EngineSettings::ds},
    {"cutSoftFrames", &EngineSettings::cutSoftFrames},
    {"cutHardFrames", &EngineSettings::cutHardFrames},
    {"cutKeepFrames", &EngineSettings::cutKeepFrames},
    {"cutLookaheadFrames", &EngineSettings::cutLookaheadFrames},
    {"cutPauseFrames", &EngineSettings::cutPauseFrames},
    {"cutTailFrames", &EngineSettings::cutTailFrames},
    {"codeWeight", &EngineSettings::codeWeight},
    {"lw", &EngineSettings::lw},
    {"wip", &EngineSettings::wip},
    {"codeModelDir", &EngineSettings::codeModelDir},
};

// Every field of WhisperSettings, by its own name.
const NamedField<WhisperSettings> kWhisperFields[] = {
    {"stepSeconds", &WhisperSettings::stepSeconds},
    {"minWindowSeconds", &WhisperSettings::minWindowSeconds},
    {"maxWindowSeconds", &WhisperSettings::maxWindowSeconds},
    {"padWindow", &WhisperSettings::padWindow},
    {"padWhenDoubtful", &WhisperSettings::padWhenDoubtful},
    {"timestamps", &WhisperSettings::timestamps},
    {"prompt", &WhisperSettings::prompt},
    {"promptTokens", &WhisperSettings::promptTokens},
    {"beamSize", &WhisperSettings::beamSize},
    {"maxTokens", &WhisperSettings::maxTokens},
    {"repeatWords", &WhisperSettings::repeatWords},
    {"tokensPerSecond", &WhisperSettings::tokensPerSecond},
    {"noSpeechThreshold", &WhisperSettings::noSpeechThreshold},
    {"logprobThreshold", &WhisperSettings::logprobThreshold},
    {"speechMarginDb", &WhisperSettings::speechMarginDb},
    {"floorSeconds", &WhisperSettings::floorSeconds},
    {"absoluteFloorDb", &WhisperSettings::absoluteFloorDb},
    {"maxCrossingRate", &WhisperSettings::maxCrossingRate},
    {"speechFrames", &WhisperSettings::speechFrames},
    {"pauseSeconds", &WhisperSettings::pauseSeconds},
    {"catchUpSeconds", &WhisperSettings::catchUpSeconds},
    {"threads", &WhisperSettings::threads},
    {"codeModelDir", &WhisperSettings::codeModelDir},
};

bool parseValue(const std::string& text, bool& out) {
  if (text == "yes" || text == "true" || text == "1")
    out = true;
  else if (text == "no" || text == "false" || text == "0")
    out = false;
  else
    return false;
  return true;
}

bool parseValue(const std::string& text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < -1000000000 || value > 1000000000)
    return false;
  out = static_cast<int>(value);
  return true;
}

bool parseValue(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

bool parseValue(const std::string& text, std::string& out) {
  out = text;
  return true;
}

// Sets one field from "NAME=VALUE"; false for an unknown name or a value
// that does not parse.
template <class Settings, size_t N>
bool applySetting(Settings& settings, const NamedField<Settings> (&fields)[N],
                  const std::string& assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos)
    return false;
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  for (const NamedField<Settings>& named : fields) {
    if (name == named.name)
      return std::visit([&](auto member) { return parseValue(value, settings.*member); },
                        named.field);
  }
  return false;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Decoded {
  std::string text;
  double closeMs = 0;
  std::string failure;
};

// The audio through a fresh analyzer, as the session feeds it; the final
// texts joined.
Decoded decode(platform::Speech& speech, const std::string& audio, double pace) {
  using namespace platform;
  Decoded out;
  auto transcriber = speech.makeTranscriber("en-US", Preset::progressiveTranscription);
  auto analyzer = speech.makeAnalyzer({transcriber});
  InputQueue queue = makeInputQueue();
  if (std::optional<Error> failure = analyzer->start(std::move(queue.sequence))) {
    out.failure = failure->description;
    return out;
  }
  std::thread collector([&] {
    for (;;) {
      NextResult next = transcriber->results().next();
      if (next.kind != NextResult::Kind::result)
        return;
      if (next.result.isFinal)
        out.text += next.result.text;
    }
  });
  const AudioFormat format = *speech.bestAvailableAudioFormat({transcriber});
  constexpr size_t kChunkBytes = 3200;
  auto due = std::chrono::steady_clock::now();
  for (size_t offset = 0; offset + 1 < audio.size(); offset += kChunkBytes) {
    const size_t bytes = std::min(kChunkBytes, audio.size() - offset) & ~size_t{1};
    auto buffer = PcmBuffer::make(format, static_cast<uint32_t>(bytes / 2));
    buffer->setFrameLength(static_cast<uint32_t>(bytes / 2));
    std::memcpy(buffer->int16ChannelData(), audio.data() + offset, bytes);
    queue.builder.add(AnalyzerInput{std::move(buffer)});
    if (pace > 0) {
      due += std::chrono::microseconds(static_cast<long>(100000 / pace));
      std::this_thread::sleep_until(due);
    }
  }
  const auto closed = std::chrono::steady_clock::now();
  queue.builder.finish();
  if (std::optional<Error> failure = analyzer->finalizeAndFinishThroughEndOfInput())
    out.failure = failure->description;
  collector.join();
  out.closeMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count();
  return out;
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

int usage() {
  std::cerr << "usage: dictate-decode [--engine pocketsphinx|whisper] [--model MODEL] "
               "[--set NAME=VALUE]... [--pace X] FILE...\nNAMEs of pocketsphinx:";
  for (const auto& named : kFields)
    std::cerr << " " << named.name;
  std::cerr << "\nNAMEs of whisper:";
  for (const auto& named : kWhisperFields)
    std::cerr << " " << named.name;
  std::cerr << "\n";
  return 2;
}

// The engine with its settings, the model installed if it is missing; null
// after a message when it cannot be had, with the exit status in `status`.
std::unique_ptr<platform::Speech> makeSpeech(const std::string& engine, const std::string& model,
                                             const std::vector<std::string>& sets, int& status) {
  std::unique_ptr<platform::Speech> speech;
  bool ok = true;
  if (engine == "whisper") {
    WhisperSettings settings = test::whisperSettings();
    for (const std::string& set : sets)
      ok = ok && applySetting(settings, kWhisperFields, set);
    speech = std::make_unique<platform::whisper::WhisperSpeech>(model, settings);
  } else {
    EngineSettings settings = test::engineSettings();
    for (const std::string& set : sets)
      ok = ok && applySetting(settings, kFields, set);
    speech =
        std::make_unique<platform::PocketSphinxSpeech>(platform::kPocketSphinxModelDir, settings);
  }
  if (!ok) {
    std::cerr << "dictate-decode: bad --set for " << engine << "\n";
    status = usage();
    return nullptr;
  }
  auto transcriber = speech->makeTranscriber("en-US", platform::Preset::progressiveTranscription);
  platform::AssetQuery assets = speech->assetInstallationRequest({transcriber});
  std::optional<platform::Error> failure = assets.error;
  if (!failure && assets.request)
    failure = assets.request->downloadAndInstall();
  if (failure) {
    std::cerr << "dictate-decode: " << failure->description << "\n";
    status = 1;
    return nullptr;
  }
  return speech;
}

int run(int argc, char** argv) {
  double pace = 0;
  std::string engine = "pocketsphinx";
  const char* named = std::getenv("TAVRIN_DICTATE_MODEL");
  std::string model = named != nullptr ? named : "";
  std::vector<std::string> files, sets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--set" || arg == "--pace" || arg == "--engine" || arg == "--model") &&
        i + 1 < argc) {
      const std::string value = argv[++i];
      bool ok = true;
      if (arg == "--set") {
        sets.push_back(value);
      } else if (arg == "--engine") {
        engine = value;
        ok = engine == "whisper" || engine == "pocketsphinx";
      } else if (arg == "--model") {
        model = value;
      } else {
        ok = parseValue(value, pace) && pace >= 0;
      }
      if (!ok) {
        std::cerr << "dictate-decode: bad " << arg << " " << value << "\n";
        return usage();
      }
    } else if (!arg.empty() && arg[0] != '-') {
      files.push_back(arg);
    } else {
      return usage();
    }
  }
  if (files.empty())
    return usage();
  int status = 0;
  std::unique_ptr<platform::Speech> speech = makeSpeech(engine, model, sets, status);
  if (!speech)
    return status;
  const double start = cpuSeconds();
  for (const std::string& file : files) {
    const std::string audio = endsWith(file, ".wav") ? test::wavData(file) : test::readFile(file);
    if (audio.empty()) {
      std::cerr << "dictate-decode: no audio in " << file << "\n";
      return 1;
    }
    const double before = cpuSeconds();
    const Decoded decoded = decode(*speech, audio, pace);
    if (!decoded.failure.empty()) {
      std::cerr << "dictate-decode: " << file << ": " << decoded.failure << "\n";
      return 1;
    }
    std::string text;
    for (const char c : decoded.text)
      text += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::printf("%s\tcpu %.3f\tclose %.0f\t%s\n", file.c_str(), cpuSeconds() - before,
                decoded.closeMs, text.c_str());
    std::fflush(stdout);
  }
  std::printf("total\tcpu %.3f\n", cpuSeconds() - start);
  return 0;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  return tavrin::run(argc, argv);
}
