// The broker's whole command loop, in-process, over fuzzed requests in both
// modes; any property the harness finds broken stops the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "loop_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static broker_fuzz::loop_harness harness;
  std::vector<std::string> faults = harness.run(data, size);
  for (const std::string& fault : faults) {
    std::fprintf(stderr, "%s\n", fault.c_str());
  }
  if (!faults.empty()) {
    std::abort();
  }
  return 0;
}
