// The tests' build only: see faults.hpp.
#include "faults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process.hpp"

bool fault_injected(const char* point) {
  const char* chosen = std::getenv("CHILD_KEEPER_FAULT");
  return chosen != nullptr && std::strcmp(chosen, point) == 0;
}

namespace {

// Appends "<thread> <pid>\n" to the file CHILD_KEEPER_DEADLINES names, with
// one write, so that lines of several threads and processes never mix. The
// thread tells a test whose call it was.
void note_deadline(pid_t pid) {
  const char* file = std::getenv("CHILD_KEEPER_DEADLINES");
  if (file == nullptr || file[0] == '\0') {
    return;
  }
  char line[48];
  int length = std::snprintf(line, sizeof(line), "%ld %ld\n", static_cast<long>(gettid()),
                             static_cast<long>(pid));
  if (length < 0 || static_cast<size_t>(length) >= sizeof(line)) {
    return;
  }
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  ssize_t written = write(fd, line, static_cast<size_t>(length));
  (void)written;
  close(fd);
}

// Set when the library is loaded, before any method can run.
[[maybe_unused]] const bool deadline_noted = (rollback_deadline_passed = note_deadline, true);

}  // namespace
