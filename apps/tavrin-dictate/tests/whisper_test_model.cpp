/*
 * Resolves the test model's folder and decides whether its absence is fatal. A folder named in the
 * environment takes precedence over the hub cache, and *reason is written only when nothing is
 * found.
 */
#include "whisper_test_model.hpp"

#include <cstdlib>

#include "platform/whisper/hub.hpp"

namespace tavrin::test {

std::optional<std::string> whisperTestModel(std::string* reason) {
  using namespace tavrin::platform::whisper;
  const char* named = std::getenv("TAVRIN_TEST_WHISPER_MODEL");
  // An empty value counts as unset, so the cache is tried.
  if (named != nullptr && *named != '\0') {
    ModelSource folder;
    folder.isFolder = true;
    folder.folder = named;
    if (auto found = installedModelFolder(folder, hubEnvironment()))
      return found;
    *reason = std::string("TAVRIN_TEST_WHISPER_MODEL names ") + named +
              ", which lacks some of the model's files";
    // The cache is not tried here, so a wrong folder name is reported rather than hidden by
    // another copy.
    return std::nullopt;
  }
  ModelSource hub;
  hub.repository = kWhisperTestRepository;
  const HubEnvironment env = hubEnvironment();
  if (auto found = installedModelFolder(hub, env))
    return found;
  *reason = std::string(kWhisperTestRepository) + " is not in the model cache " + env.cacheDir +
            " (the test dictate.whisper-test-model installs it where the hub can be reached), "
            "and TAVRIN_TEST_WHISPER_MODEL names no folder of it";
  return std::nullopt;
}

bool whisperTestModelRequired() {
  const char* ci = std::getenv("CI");
  // The match is exact: CI=1 leaves the model optional.
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace tavrin::test
