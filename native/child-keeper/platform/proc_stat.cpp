/*
 * Reads one process's stat file below an open /proc directory and picks the needed numbers out of
 * its single line of text. The reader builds the path, takes the text in one read and hands it to
 * the parser, which steps through the fields with a shared cursor. Races with an ending process
 * are kept apart from real failures.
 */
#include "platform/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// 52 numeric fields of at most 20 digits plus a 64-byte name fit easily.
constexpr size_t stat_buffer_size = 2048;
constexpr size_t max_name_bytes = 16;

bool next_field(const char** cursor, long long* value) {
  const char* start = *cursor;
  while (*start == ' ') {
    start++;
  }
  if (*start == '\0') {
    return false;
  }
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  long long parsed = std::strtoll(start, &end, 10);
  if (errno != 0 || end == start) {
    return false;
  }
  *value = parsed;
  *cursor = end;
  return true;
}

// Everything after the last ')' is numbers, except the one-letter state:
// the command name before it may itself hold spaces and parentheses.
bool parse_stat(const char* text, proc_stat* out) {
  // For "7 (a) b) S 1" a search from the front would stop inside the name; the last ')' puts the
  // state, S, at close[2].
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') {
    return false;
  }
  out->state = close[2];
  const char* cursor = close + 3;
  long long fields[20] = {};  // fields 4 to 22
  for (long long& field : fields) {
    if (!next_field(&cursor, &field)) {
      return false;
    }
  }
  // Index n holds field n + 4, so index 18 is field 22.
  out->ppid = static_cast<pid_t>(fields[0]);
  out->pgrp = static_cast<pid_t>(fields[1]);
  out->session = static_cast<pid_t>(fields[2]);
  if (fields[18] < 0) {
    return false;
  }
  out->starttime = static_cast<uint64_t>(fields[18]);
  return true;
}

}  // namespace

proc_stat_result read_proc_stat(int proc_fd, const char* name, proc_stat* out) {
  char path[max_name_bytes + sizeof("/stat")];
  size_t name_length = std::strlen(name);
  if (name_length == 0 || name_length > max_name_bytes) {
    return proc_stat_result::failed;
  }
  // The second copy includes the terminating NUL of "/stat".
  std::memcpy(path, name, name_length);
  std::memcpy(path + name_length, "/stat", sizeof("/stat"));

  int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return (errno == ENOENT || errno == ESRCH) ? proc_stat_result::vanished
                                               : proc_stat_result::failed;
  }
  char text[stat_buffer_size];
  ssize_t length;
  do {
    length = read(fd, text, sizeof(text) - 1);
  } while (length < 0 && errno == EINTR);
  // Saved because close may overwrite errno. ESRCH here means that the process went between the
  // open and the read.
  int read_error = errno;
  close(fd);
  if (length < 0) {
    return read_error == ESRCH ? proc_stat_result::vanished : proc_stat_result::failed;
  }
  if (length == 0) {
    return proc_stat_result::vanished;
  }
  text[length] = '\0';
  return parse_stat(text, out) ? proc_stat_result::read : proc_stat_result::failed;
}
