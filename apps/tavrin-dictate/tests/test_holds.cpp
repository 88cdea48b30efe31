// Preloaded into the helper by tests, to hold a process at a point that it
// passes too quickly to be caught otherwise. At each point it reports a line
// on standard error and waits for a byte (or the end of input) on the
// descriptor named by the point's variable:
//   TAVRIN_TEST_SPAWN_HOLD   the wrapper, once fork started the worker:
//                            "spawned <pid>"
//   TAVRIN_TEST_FORKED_HOLD  the wrapper's new child, before it does
//                            anything towards becoming the worker:
//                            "forked <pid>"
//   TAVRIN_TEST_FINAL_HOLD   a process about to write its "final" event to
//                            standard output: "final held <pid>"
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using Fork = pid_t (*)();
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

extern "C" pid_t fork() {
  static const auto real = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const pid_t pid = real();
  if (pid > 0)
    hold("TAVRIN_TEST_SPAWN_HOLD", "spawned " + std::to_string(pid) + "\n");
  else if (pid == 0)
    hold("TAVRIN_TEST_FORKED_HOLD", "forked " + std::to_string(getpid()) + "\n");
  return pid;
}
