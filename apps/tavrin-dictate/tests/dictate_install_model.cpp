// Installs a Whisper model into the hub cache through the engine's own
// installer and prints its folder: setup's model step, the tests' fixture
// that installs the test model, and the installers the tests race.
//
//   dictate-install-model [--fixture] [SOURCE]
//   dictate-install-model --name
//
// SOURCE is what TAVRIN_DICTATE_MODEL would name (by default that variable,
// else the default model); --name prints that name and installs nothing. A failure prints "speech
// setup failed: " and the reason and exits 1. With --fixture, a hub that cannot be reached (or does
// not serve the model) exits 77, which the test run counts as a skip, except
// where CI=true: there the model must install.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/whisper/hub.hpp"

namespace {

constexpr int kSkipped = 77;

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  using namespace tavrin::platform::whisper;
  bool fixture = false;
  bool nameOnly = false;
  const char* named = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fixture") == 0) {
      fixture = true;
    } else if (std::strcmp(argv[i], "--name") == 0) {
      nameOnly = true;
    } else if (named == nullptr && argv[i][0] != '-') {
      named = argv[i];
    } else {
      std::fprintf(stderr, "usage: %s [--fixture] [SOURCE] | --name\n", argv[0]);
      return 2;
    }
  }
  if (nameOnly) {
    const char* model = std::getenv("TAVRIN_DICTATE_MODEL");
    std::printf("%s\n", model != nullptr && *model != '\0' ? model : kDefaultModel);
    return 0;
  }
  const std::optional<ModelSource> source =
      named != nullptr ? parseModelSource(named) : modelSourceFromEnvironment();
  if (!source) {
    std::fprintf(stderr, "speech setup failed: model: \"%s\" names no folder or hub model\n",
                 named != nullptr ? named : std::getenv("TAVRIN_DICTATE_MODEL"));
    return 1;
  }
  const InstallResult result = installModel(*source, hubEnvironment());
  if (result.error.empty()) {
    std::printf("%s\n", result.folder.c_str());
    return 0;
  }
  const char* ci = std::getenv("CI");
  const bool unreachable = startsWith(result.error, "network: ") ||
                           startsWith(result.error, "offline: ") ||
                           startsWith(result.error, "model: ");
  if (fixture && unreachable && (ci == nullptr || std::strcmp(ci, "true") != 0)) {
    std::printf("skipped: the test model is not installed, and the hub cannot give it: %s\n",
                result.error.c_str());
    return kSkipped;
  }
  std::fprintf(stderr, "speech setup failed: %s\n", result.error.c_str());
  return 1;
}
