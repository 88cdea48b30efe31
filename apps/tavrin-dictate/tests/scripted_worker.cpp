// The dictation helper's worker on a scripted recogniser, so that tests can
// drive the session over real pipes and see how the process ends.
//
//   scripted-dictate session         script in TAVRIN_TEST_SCRIPT (JSON)
//   scripted-dictate authorization   same, its "authorization" status
//   scripted-dictate emitters T N B  T threads emit N lines of B-byte texts
//   scripted-dictate leak            loses a block of memory and exits 0,
//                                    for tests of the leak checking itself
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authorization.hpp"
#include "output.hpp"
#include "platform/tasks.hpp"
#include "scripted_speech.hpp"
#include "session.hpp"

namespace {

std::optional<tavrin::test::Script> scriptFromEnvironment() {
  const char* text = std::getenv("TAVRIN_TEST_SCRIPT");
  return tavrin::test::parseScript(text ? text : "{}");
}

// Each text names its thread and line and is filled with a letter of its
// own, so that a torn or mixed line cannot pass for a whole one.
int runEmitters(int threads, int lines, int bytes) {
  std::vector<std::thread> emitters;
  for (int t = 0; t < threads; ++t) {
    emitters.emplace_back([t, lines, bytes] {
      for (int n = 0; n < lines; ++n) {
        std::string text = std::to_string(t) + ":" + std::to_string(n) + ":";
        text.append(static_cast<size_t>(bytes), static_cast<char>('a' + t % 26));
        tavrin::emit({{"type", std::string("interim")}, {"text", text}});
      }
    });
  }
  for (std::thread& emitter : emitters)
    emitter.join();
  return 0;
}

// Where the lost block's address is kept until it is overwritten; volatile,
// so that the allocation cannot be optimised away.
void* volatile lostBlock = nullptr;

int loseMemory() {
  lostBlock = std::malloc(64);
  lostBlock = nullptr;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "leak")
    return loseMemory();
  if (mode == "emitters" && argc == 5)
    return runEmitters(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::optional<tavrin::test::Script> script = scriptFromEnvironment();
  if (!script) {
    tavrin::test::logLine("malformed script");
    return 2;
  }
  tavrin::test::ScriptedSpeech speech(*script);
  if (mode == "authorization")
    tavrin::runAuthorizationRequest(speech);
  if (mode != "session")
    return 2;
  auto session = std::make_shared<tavrin::DictationSession>(speech, speech.converterFactory());
  session->startAsync();
  tavrin::platform::runMainLoop();
  return 0;
}
