// Arbitrary audio bytes, fed in arbitrary pieces, through the stdin pump and
// the converter: the analyzer gets exactly the input's samples.
#include <cstdio>
#include <cstdlib>

#include "intake_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = tavrin::fuzz::checkIntake(tavrin::fuzz::decodeIntakeCase(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "intake property failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
