// Refusing one system call with a chosen error, as a seccomp filter in a
// container or a kernel without the call would, so that tests can drive the
// broker down the paths it takes where the call is missing. A filter lasts
// for the rest of the process and passes to every child it starts.
#pragma once

namespace broker_test {

// Makes every later call of the system call `number` in this process and
// its children fail with `error`. With only_without_second_argument, only
// the calls whose second argument is 0 (a null pointer) are refused. False
// when the filter could not be installed.
bool refuse_syscall(long number, int error, bool only_without_second_argument = false);

// The errno that TAVRIN_TEST_REFUSE_OPENAT2 names ("ENOSYS" or "EPERM"),
// or 0 when it is unset: the whole test program then runs with openat2
// refused, from before its first test.
int openat2_refusal();

}  // namespace broker_test
