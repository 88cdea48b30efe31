// Decodes recordings through the program's own recogniser layer, with
// engine settings changed from the command line, for choosing them:
//
//   dictate-decode [--set NAME=VALUE]... [--pace X] FILE...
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
#include "speech_samples.hpp"

namespace tavrin {
namespace {

using platform::EngineSettings;
using Field = std::variant<bool EngineSettings::*, int EngineSettings::*, double EngineSettings::*,
                           std::string EngineSettings::*>;

struct NamedField {
  const char* name;
  Field field;
};

// Every field of EngineSettings, by its own name.
const NamedField kFields[] = {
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
bool applySetting(EngineSettings& settings, const std::string& assignment) {
  const size_t equals = assignment.find('=');
  if (equals == std::string::npos)
    return false;
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  for (const NamedField& named : kFields) {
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
Decoded decode(platform::PocketSphinxSpeech& speech, const std::string& audio, double pace) {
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
  std::cerr << "usage: dictate-decode [--set NAME=VALUE]... [--pace X] FILE...\nNAMEs:";
  for (const NamedField& named : kFields)
    std::cerr << " " << named.name;
  std::cerr << "\n";
  return 2;
}

int run(int argc, char** argv) {
  EngineSettings settings = test::engineSettings();
  double pace = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--set" || arg == "--pace") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--set" ? !applySetting(settings, value) : !parseValue(value, pace) || pace < 0) {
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
  platform::PocketSphinxSpeech speech(platform::kPocketSphinxModelDir, settings);
  const double start = cpuSeconds();
  for (const std::string& file : files) {
    const std::string audio = endsWith(file, ".wav") ? test::wavData(file) : test::readFile(file);
    if (audio.empty()) {
      std::cerr << "dictate-decode: no audio in " << file << "\n";
      return 1;
    }
    const double before = cpuSeconds();
    const Decoded decoded = decode(speech, audio, pace);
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
