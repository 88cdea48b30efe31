#include "unprivileged.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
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

// Whether what is mounted beneath / stays in this process's namespace. Where
// / is a mount of its own, that namespace's copy of it is made private. In a
// chroot it is a folder of a mount that cannot be named from here: that
// mount must not be a shared one, as the machine's own namespace (pid 1's)
// lists it. Asked before the namespace of our own, whose copies of the
// mounts get ids of their own.
bool root_is_own_mount() {
  struct statx root {};
  if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &root) != 0 || (root.stx_mask & STATX_MNT_ID) == 0)
    refuse(failed("statx /"));
  if ((root.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (root.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return true;
  FILE* table = std::fopen("/proc/1/mountinfo", "re");
  if (table == nullptr)
    refuse(failed("fopen /proc/1/mountinfo"));
  char line[4096];
  bool found = false;
  bool shared = false;
  while (!found && std::fgets(line, sizeof line, table) != nullptr) {
    found = std::strtoull(line, nullptr, 10) == root.stx_mnt_id;
    // The optional fields end at " - ".
    const std::string text = line;
    shared = found && text.substr(0, text.find(" - ")).find(" shared:") != std::string::npos;
  }
  std::fclose(table);
  if (!found)
    refuse("the mount that holds / is not in pid 1's namespace: cannot tell where mounts go");
  if (shared)
    refuse("/ is a folder of a shared mount: what is mounted here would reach other namespaces");
  return false;
}

// A root directory closed to everyone but root (as in a chroot made with
// mktemp -d) leaves the user no program to run at all. Root gives this
// process a root of its own that the user may search: in a mount namespace
// of its own, a small tmpfs on /mnt (which the tests never use) holds every
// other entry of / bound in place, or copied if it is a symbolic link, and
// becomes the root. The real / keeps its mode, and the namespace takes the
// mounts away with the process. Only a root without the privilege for a
// mount namespace, or a machine that allows none, skips.
void open_root_for_user(const char* name) {
  const bool own_mount = root_is_own_mount();
  if (unshare(CLONE_NEWNS) != 0) {
    // EPERM: no CAP_SYS_ADMIN (or a filter refuses the call); ENOSPC: no
    // mount namespace may be made (user.max_mnt_namespaces).
    if (errno == EPERM || errno == ENOSPC) {
      std::printf(
          "skipped: %s cannot search / on this machine, and no mount namespace gives it a "
          "root of its own: %s\n",
          name, std::strerror(errno));
      std::fflush(stdout);
      std::exit(skipped_status);
    }
    refuse(failed("unshare"));
  }
  if (own_mount && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    refuse(failed("mount --make-rprivate /"));
  const std::string top = "/mnt";
  if (mount("tavrin-user-root", top.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0)
    refuse(failed("mount tmpfs on /mnt"));
  DIR* dir = opendir("/");
  if (dir == nullptr)
    refuse(failed("opendir /"));
  for (const dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == ".." || entry_name == "mnt")
      continue;
    const std::string from = "/" + entry_name;
    const std::string to = top + "/" + entry_name;
    struct stat info {};
    if (lstat(from.c_str(), &info) != 0)
      refuse(failed("lstat"));
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
      if (length < 0)
        refuse(failed("readlink"));
      target[length] = '\0';
      if (symlink(target, to.c_str()) != 0)
        refuse(failed("symlink"));
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      if (mkdir(to.c_str(), 0755) != 0)
        refuse(failed("mkdir"));
    } else if (S_ISREG(info.st_mode)) {
      const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || close(fd) != 0)
        refuse(failed("open"));
    } else {
      continue;
    }
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      refuse("bind mount of " + from + ": " + std::strerror(errno));
  }
  closedir(dir);
  if (chdir(top.c_str()) != 0 || chroot(".") != 0 || chdir("/") != 0)
    refuse(failed("chroot"));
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
    struct stat top {};
    if (stat("/", &top) != 0)
      refuse(failed("stat"));
    if ((top.st_mode & S_IXOTH) == 0 && top.st_uid != user.pw_uid)
      open_root_for_user(name);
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
