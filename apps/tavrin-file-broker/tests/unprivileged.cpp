#include "unprivileged.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace broker_test {

bool permissions_bind() {
  return geteuid() != 0;
}

namespace {

// The exit status of a run that has nothing to add (SKIP_RETURN_CODE in
// tests/CMakeLists.txt).
constexpr int skipped_status = 77;

class run_as_user : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("TAVRIN_TEST_AS_USER");
    if (name == nullptr) {
      return;
    }
    if (geteuid() != 0) {
      // Skipped as a whole, with the status that CMake registers as a skip
      // for these runs: a skip inside the environment would count as passed.
      std::printf("skipped: not started as root, so the first run already ran as uid %u\n",
                  static_cast<unsigned>(geteuid()));
      std::fflush(stdout);
      std::exit(skipped_status);
    }
    errno = 0;
    struct passwd* user = getpwnam(name);
    ASSERT_NE(user, nullptr) << "no user " << name << ": " << std::strerror(errno);
    ASSERT_NE(user->pw_uid, 0u) << name << " is root";
    // Groups first: once the user id is dropped they can no longer change.
    ASSERT_EQ(setgroups(0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(setresgid(user->pw_gid, user->pw_gid, user->pw_gid), 0) << std::strerror(errno);
    ASSERT_EQ(setresuid(user->pw_uid, user->pw_uid, user->pw_uid), 0) << std::strerror(errno);
    ASSERT_NE(setuid(0), 0) << "root could be had back";
    // A change of user makes the process undumpable, which would keep the
    // tests from their own /proc entries; the brokers they start are
    // dumpable again after their exec.
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(access(broker_program(), X_OK), 0)
        << name << " cannot run " << broker_program() << ": " << std::strerror(errno);
  }
};

[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new run_as_user);

}  // namespace
}  // namespace broker_test
