// Preloaded into the helper by tests, to hold a process at a point that it
// passes too quickly to be caught otherwise. At each point it reports a line
// on standard error and waits for a byte (or the end of input) on the
// descriptor named by the point's variable:
//   TAVRIN_TEST_SPAWN_HOLD   the wrapper, once posix_spawnp started the
//                            worker: "spawned <pid>"
//   TAVRIN_TEST_FINAL_HOLD   a process about to write its "final" event to
//                            standard output: "final held <pid>"
#include <dlfcn.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                      const posix_spawnattr_t*, char* const[], char* const[]);
using Write = ssize_t (*)(int, const void*, size_t);

Write realWrite() {
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  return real;
}

void hold(const char* variable, const std::string& line) {
  const char* fd = std::getenv(variable);
  const Write write = realWrite();
  if (fd == nullptr || write == nullptr)
    return;
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  char byte = 0;
  while (read(std::atoi(fd), &byte, 1) < 0 && errno == EINTR) {
  }
}

bool isFinalEvent(int fd, const void* bytes, size_t size) {
  static const char kFinal[] = "\"type\":\"final\"";
  return fd == STDOUT_FILENO && bytes != nullptr &&
         memmem(bytes, size, kFinal, sizeof kFinal - 1) != nullptr;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
  const Write real = realWrite();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (isFinalEvent(fd, bytes, size))
    hold("TAVRIN_TEST_FINAL_HOLD", "final held " + std::to_string(getpid()) + "\n");
  return real(fd, bytes, size);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[],
                            char* const envp[]) {
  const auto real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  if (real == nullptr)
    return ENOSYS;
  const int result = real(pid, file, actions, attributes, argv, envp);
  if (result == 0 && pid != nullptr)
    hold("TAVRIN_TEST_SPAWN_HOLD", "spawned " + std::to_string(*pid) + "\n");
  return result;
}
