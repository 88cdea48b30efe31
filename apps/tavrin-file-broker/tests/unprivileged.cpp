#include "unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

// A set-up that cannot become the user ends the program with a failure:
// a failed assertion here would only mark every test skipped.
[[noreturn]] void refuse(const std::string& what) {
  std::fprintf(stderr, "cannot run the tests as the user: %s\n", what.c_str());
  std::exit(1);
}

std::string failed(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// The checkout may lie where the user cannot reach, such as under /root:
// the user's brokers start from a copy in a folder of the user's own.
std::string copy_program_for(const struct passwd& user) {
  char folder[] = "/tmp/tavrin-broker-user-XXXXXX";
  if (mkdtemp(folder) == nullptr)
    refuse(failed("mkdtemp"));
  const std::string copy = std::string(folder) + "/tavrin-file-broker";
  const int in = open(broker_program(), O_RDONLY | O_CLOEXEC);
  const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (in < 0 || out < 0)
    refuse(failed("open"));
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0)
      refuse(failed("read"));
    if (got == 0)
      break;
    if (write(out, buffer, static_cast<size_t>(got)) != got)
      refuse(failed("write"));
  }
  if (close(in) != 0 || close(out) != 0)
    refuse(failed("close"));
  // The user's own, so that the user removes it again at the end.
  if (chown(copy.c_str(), user.pw_uid, user.pw_gid) != 0 ||
      chown(folder, user.pw_uid, user.pw_gid) != 0 || chmod(folder, 0755) != 0)
    refuse(failed("chown"));
  return copy;
}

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
    const struct passwd* found = getpwnam(name);
    if (found == nullptr)
      refuse(std::string("no user ") + name);
    const struct passwd user = *found;
    if (user.pw_uid == 0)
      refuse(std::string(name) + " is root");
    // A root directory closed to everyone but root (as in a chroot made
    // with mktemp -d) leaves the user no program to run at all: that
    // machine cannot show what the user may do, which is a skip, not a fault.
    struct stat top {};
    if (stat("/", &top) != 0)
      refuse(failed("stat"));
    if ((top.st_mode & S_IXOTH) == 0 && top.st_uid != user.pw_uid) {
      std::printf("skipped: %s cannot search / on this machine, so no program of the user's runs\n",
                  name);
      std::fflush(stdout);
      std::exit(skipped_status);
    }
    copy_ = copy_program_for(user);
    use_broker_program(copy_);
    // Groups first: once the user id is dropped they can no longer change.
    if (setgroups(0, nullptr) != 0)
      refuse(failed("setgroups"));
    if (setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0)
      refuse(failed("setresgid"));
    if (setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0)
      refuse(failed("setresuid"));
    if (setuid(0) == 0)
      refuse("root could be had back");
    // A change of user makes the process undumpable, which would keep the
    // tests from their own /proc entries; the brokers they start are
    // dumpable again after their exec.
    if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
      refuse(failed("prctl"));
    if (access(broker_program(), X_OK) != 0)
      refuse(std::string(name) + " cannot run " + broker_program() + ": " + std::strerror(errno));
  }

  void TearDown() override {
    if (copy_.empty())
      return;
    unlink(copy_.c_str());
    rmdir(copy_.substr(0, copy_.rfind('/')).c_str());
  }

 private:
  std::string copy_;
};

[[maybe_unused]] ::testing::Environment* const installed =
    ::testing::AddGlobalTestEnvironment(new run_as_user);

}  // namespace
}  // namespace broker_test
