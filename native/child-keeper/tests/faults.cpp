// The tests' build only: see faults.hpp.
#include "faults.hpp"

#include <cstdlib>
#include <cstring>

bool fault_injected(const char* point) {
  const char* chosen = std::getenv("CHILD_KEEPER_FAULT");
  return chosen != nullptr && std::strcmp(chosen, point) == 0;
}
