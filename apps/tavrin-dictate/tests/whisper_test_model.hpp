// The real Whisper model for the tests that need it: openai/whisper-tiny.en,
// from the folder TAVRIN_TEST_WHISPER_MODEL names, else from the hub cache
// where the test dictate.whisper-test-model installed it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::test {

inline constexpr const char* kWhisperTestRepository = "openai/whisper-tiny.en";

// The model's folder, or none with the reason in *reason.
std::optional<std::string> whisperTestModel(std::string* reason);

// CI=true: there the hub is reached, and a missing model is a failure.
bool whisperTestModelRequired();

}  // namespace tavrin::test

// Declares `const std::string folder`, the test model's folder; without a
// model the test skips with the reason, or fails where CI=true.
#define WHISPER_TEST_MODEL_OR_SKIP(folder)                                          \
  std::string folder##Reason;                                                       \
  const std::optional<std::string> folder##Found =                                  \
      ::tavrin::test::whisperTestModel(&folder##Reason);                            \
  if (!folder##Found && ::tavrin::test::whisperTestModelRequired())                 \
    FAIL() << "no Whisper test model, and CI=true requires it: " << folder##Reason; \
  if (!folder##Found)                                                               \
    GTEST_SKIP() << "no Whisper test model: " << folder##Reason;                    \
  const std::string folder = *folder##Found
