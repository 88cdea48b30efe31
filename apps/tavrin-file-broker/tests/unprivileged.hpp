// The test program as the desktop's user rather than as root: with
// TAVRIN_TEST_AS_USER naming a user, a program started as root becomes that
// user before its first test, so that every broker it starts meets the
// permission bits that root would pass. Started as anyone else, the program
// already runs as such a user, and every test of the second run skips.
#pragma once

namespace broker_test {

// True when permission bits bind this process (it is not root), so that an
// unreadable file is unreadable to the brokers it starts too.
bool permissions_bind();

// Why a test of permissions cannot show anything in this run.
inline constexpr const char* permissions_skip_reason =
    "root passes every permission bit; the run as an unprivileged user covers this";

}  // namespace broker_test
