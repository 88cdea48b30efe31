// emit and serialize on objects of arbitrary strings: one compact JSON line
// or nothing.
#include <cstdio>
#include <cstdlib>

#include "output_properties.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = tavrin::fuzz::checkOutput(tavrin::fuzz::decodeOutputCase(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "output property failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
