/*
 * Loads a table of written forms or refuses it whole: the reader brings a bounded regular file
 * into memory, then the parser alone judges the text, and both return empty on failure.
 */
#include "platform/written_forms.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

namespace {
// Far more than the vocabulary holds; a larger file is not ours.
constexpr size_t kMaxBytes = 1 << 20;
}  // namespace

std::optional<WrittenForms> parseWrittenForms(const std::string& text) {
  if (text.empty() || text.size() > kMaxBytes || text.back() != '\n')
    return std::nullopt;
  WrittenForms forms;
  size_t at = 0;
  while (at < text.size()) {
    // Never npos: the text is known to end in a line feed, so each pass finds one.
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    // With "json" and a tab alone, tab is 4 and the size 5: an empty written form, refused.
    if (tab == 0 || tab == std::string::npos || tab + 1 == line.size() ||
        line.find('\t', tab + 1) != std::string::npos)
      return std::nullopt;
    const std::string word = line.substr(0, tab);
    if (word.find(' ') != std::string::npos || line.find('\r') != std::string::npos)
      return std::nullopt;
    if (!forms.emplace(word, line.substr(tab + 1)).second)
      return std::nullopt;
  }
  return forms;
}

// Only a regular file is read: opening without blocking, a pipe put in
// its place cannot hold the helper.
std::optional<WrittenForms> readWrittenForms(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return std::nullopt;
  struct stat info {};
  std::string text;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<size_t>(info.st_size) <= kMaxBytes;
  if (ok) {
    // One byte over the bound: a file that grew after fstat can fill past kMaxBytes, and the
    // parser then refuses it.
    text.resize(kMaxBytes + 1);
    size_t have = 0;
    while (have < text.size()) {
      const ssize_t got = read(fd, text.data() + have, text.size() - have);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        // Zero is the end of the file; an error discards what was already read.
        ok = got == 0;
        break;
      }
      have += static_cast<size_t>(got);
    }
    text.resize(have);
  }
  close(fd);
  if (!ok)
    return std::nullopt;
  return parseWrittenForms(text);
}

}  // namespace tavrin::platform
