// Preloaded into the wrapper by tests: once posix_spawnp has started the
// worker, it reports "spawned <pid>" on standard error and waits for a byte
// (or the end of input) on the descriptor named by TAVRIN_TEST_SPAWN_HOLD,
// so that a test can act while the wrapper is right after the spawn.
#include <dlfcn.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                      const posix_spawnattr_t*, char* const[], char* const[]);

void holdAfterSpawn(pid_t worker) {
  const char* hold = std::getenv("TAVRIN_TEST_SPAWN_HOLD");
  if (hold == nullptr)
    return;
  const int fd = std::atoi(hold);
  const std::string line = "spawned " + std::to_string(worker) + "\n";
  [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  char byte = 0;
  while (read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[],
                            char* const envp[]) {
  const auto real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawnp"));
  if (real == nullptr)
    return ENOSYS;
  const int result = real(pid, file, actions, attributes, argv, envp);
  if (result == 0 && pid != nullptr)
    holdAfterSpawn(*pid);
  return result;
}
