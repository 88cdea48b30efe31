#include "platform/package_record.hpp"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <vector>

namespace tavrin::platform {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kHexDigits = 2 * MD5_DIGEST_LENGTH;

// Opens a regular file for reading. Not blocking, so that a pipe is refused
// rather than waited on; not following a last symbolic link, which dpkg
// never installs in place of a file it records. -1 for anything else.
int openRegularFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads `path`, a regular file, to its end in chunks of kChunkBytes, each
// handed to `take`; false when it cannot be opened as such, a read fails,
// or `take` refuses a chunk.
bool readChunks(const std::string& path,
                const std::function<bool(const uint8_t* bytes, size_t count)>& take) {
  const int fd = openRegularFile(path);
  if (fd < 0)
    return false;
  std::vector<uint8_t> chunk(kChunkBytes);
  bool whole = false;
  for (;;) {
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0) {
      whole = got == 0;
      break;
    }
    if (!take(chunk.data(), static_cast<size_t>(got)))
      break;
  }
  close(fd);
  return whole;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;  // dpkg writes lower case only
}

// One line without its line feed: the sum, two spaces, a path.
bool parseLine(std::string_view line, PackageRecord& record) {
  if (line.size() <= kHexDigits + 2 || line.substr(kHexDigits, 2) != "  ")
    return false;
  Md5Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(line[2 * i]), low = hexValue(line[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  const std::string_view path = line.substr(kHexDigits + 2);
  if (path.find('\0') != std::string_view::npos)
    return false;
  return record.sums.emplace(std::string(path), digest).second;
}

}  // namespace

std::string packageRecordPath(const std::string& package) {
  return std::string(kDpkgInfoDir) + "/" + package + ".md5sums";
}

std::optional<PackageRecord> readPackageRecord(const std::string& path) {
  std::string text;
  const bool read = readChunks(path, [&text](const uint8_t* bytes, size_t count) {
    if (count > kPackageRecordMaxBytes - text.size())
      return false;
    text.append(reinterpret_cast<const char*>(bytes), count);
    return true;
  });
  // A record that does not end with a line feed was cut short.
  if (!read || (!text.empty() && text.back() != '\n'))
    return std::nullopt;
  PackageRecord record;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (!parseLine(std::string_view(text).substr(start, end - start), record))
      return std::nullopt;
    start = end + 1;
  }
  return record;
}

bool matchesPackageRecord(const PackageRecord& record, const std::string& path) {
  if (path.size() < 2 || path[0] != '/')
    return false;
  const auto recorded = record.sums.find(path.substr(1));
  if (recorded == record.sums.end())
    return false;
  MD5_CTX context;
  MD5Init(&context);
  const bool read = readChunks(path, [&context](const uint8_t* bytes, size_t count) {
    MD5Update(&context, bytes, count);
    return true;
  });
  Md5Digest digest{};
  MD5Final(digest.data(), &context);
  return read && digest == recorded->second;
}

}  // namespace tavrin::platform
