#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  // Not blocking: a file that is no regular file is refused, not waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  struct stat info {};
  std::string text;
  bool complete = false;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
      static_cast<unsigned long long>(info.st_size) <= maxBytes) {
    // Room for the size the file has and one byte more, which shows a file
    // that grew; it may grow up to one byte past the bound.
    const size_t limit = maxBytes + 1;
    text.resize(static_cast<size_t>(info.st_size) + 1);
    size_t got = 0;
    for (;;) {
      if (got == text.size()) {
        if (text.size() == limit)
          break;
        text.resize(text.size() < limit / 2 ? text.size() * 2 : limit);
      }
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        break;
      if (n == 0) {
        complete = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  close(fd);
  if (!complete)
    return std::nullopt;
  return text;
}

}  // namespace tavrin::platform
