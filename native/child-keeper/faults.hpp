// Failures that only the tests' own build of the addon can inject, to reach
// paths that a test cannot bring about for certain:
//   result              building a spawn's result fails
//   input-after-reader  the input is written only after the child closed
//                       its end of the pipe
//   bare-read           the kernel attached no credentials to a read
//   pid-reused          the peer's pid now names a process with another
//                       start time
// and holds that order the teardown at exit() on another thread and the
// completion of a rollback in flight on the environment's thread:
//   completion-late     the completion waits half a second first
//   completion-first    the teardown, holding the lists, waits until the
//                       rollback's thread is done and half a second more
//                       before it takes the job from the record
//   settle-late         the teardown, once the rollback's thread is done,
//                       waits half a second before it takes the job
//   exit-late           the teardown waits half a second after it ended
//                       the lists, before exit() goes on
// It also reports each rollback that gave up at its deadline: a line with the
// thread and the child's pid in the file CHILD_KEEPER_DEADLINES names
// (tests/faults.cpp).
// The shipped addon has none: there the check is a constant false.
#pragma once

#ifdef CHILD_KEEPER_TEST_FAULTS
// True when the environment variable CHILD_KEEPER_FAULT names `point`.
bool fault_injected(const char* point);
#else
inline constexpr bool fault_injected(const char*) {
  return false;
}
#endif
