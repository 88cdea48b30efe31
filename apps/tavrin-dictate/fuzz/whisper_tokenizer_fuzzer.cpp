// The Whisper model's tokenizer reader over arbitrary bytes: see
// checkTokenizerInput() for the input's layout and what must hold.
#include <cstdio>
#include <cstdlib>

#include "whisper_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = tavrin::fuzz::checkTokenizerInput(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "whisper tokenizer property failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
