// Failures that only the tests' own build of the addon can inject, to reach
// the paths of a start whose result cannot be delivered, or a write of the
// input that comes after the child closed its end. The shipped addon has
// none: there the check is a constant false.
#pragma once

#ifdef CHILD_KEEPER_TEST_FAULTS
// True when the environment variable CHILD_KEEPER_FAULT names `point`.
bool fault_injected(const char* point);
#else
inline constexpr bool fault_injected(const char*) {
  return false;
}
#endif
