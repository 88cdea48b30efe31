// tavrin-dictate: speech to JSON lines. Every start first re-executes itself
// with the marker set; the re-executed worker then picks its mode.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authorization.hpp"
#include "output.hpp"
#include "platform/audio.hpp"
#include "platform/pocketsphinx_speech.hpp"
#include "platform/tasks.hpp"
#include "platform/unavailable_speech.hpp"
#include "platform/whisper/whisper_speech.hpp"
#include "reexec.hpp"
#include "session.hpp"

namespace {

bool markerPresent() {
  const char* marker = std::getenv("TAVRIN_DICTATE_DISCLAIMED");
  // Only the exact value "1" counts; an unset or different value means the marker is absent.
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

bool contains(const std::vector<std::string>& args, const char* option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

extern "C" void exitOnInterrupt(int) {
  // 130 is 128 plus SIGINT's number 2, the shell convention. _exit is allowed in a signal handler;
  // exit is not, because it runs exit handlers and flushes stdio.
  _exit(130);
}
extern "C" void exitOnTermination(int) {
  // 128 plus SIGTERM's number 15.
  _exit(143);
}

void installHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void installSignalHandlers() {
  installHandler(SIGINT, exitOnInterrupt);
  installHandler(SIGTERM, exitOnTermination);
}

// The recogniser, chosen here and nowhere else: TAVRIN_DICTATE_ENGINE
// unset, empty or "whisper" is the Whisper engine on the model that
// TAVRIN_DICTATE_MODEL names (the default model when it names none),
// "pocketsphinx" the PocketSphinx engine, which needs no download; any other
// name fails setup.
std::unique_ptr<tavrin::platform::Speech> chooseSpeech() {
  const char* engine = std::getenv("TAVRIN_DICTATE_ENGINE");
  const std::string name = engine != nullptr ? engine : "";
  if (name.empty() || name == "whisper") {
    const char* model = std::getenv("TAVRIN_DICTATE_MODEL");
    return std::make_unique<tavrin::platform::whisper::WhisperSpeech>(model != nullptr ? model
                                                                                       : "");
  }
  if (name == "pocketsphinx")
    return std::make_unique<tavrin::platform::PocketSphinxSpeech>();
  return std::make_unique<tavrin::platform::UnavailableSpeech>(
      "unknown engine \"" + name + "\" in TAVRIN_DICTATE_ENGINE (whisper or pocketsphinx)");
}

}  // namespace

int main(int argc, char* argv[]) {
  tavrin::reExecChildPid.store(0);
  if (!markerPresent())
    tavrin::disclaimResponsibilityAndReExec(argc, argv);

  // stdoutLock is a constant-initialised process-wide value: it exists here.
  const std::vector<std::string> args(argv, argv + argc);

  if (contains(args, "--probe")) {
    tavrin::emit({{"supported", true}});
    return 0;
  }

  // Held for the rest of the process's life, as the session that uses it.
  tavrin::platform::Speech& speech = *chooseSpeech().release();
  if (contains(args, "--request-authorization"))
    tavrin::runAuthorizationRequest(speech);

  auto session =
      std::make_shared<tavrin::DictationSession>(speech, tavrin::platform::makeAudioConverter);
  installSignalHandlers();
  session->startAsync();
  tavrin::platform::runMainLoop();
  return 0;
}
