// Debian's own record of the files a package installed: dpkg keeps the MD5
// sum of each in /var/lib/dpkg/info/<package>.md5sums, one line per file,
// "<32 hex digits>  <path relative to />". A file that still has the sum
// the record gives is byte for byte what the package installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrin::platform {

inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";
// The largest record read: the biggest packages of a desktop system keep
// records of a few megabytes, the speech model's is a kilobyte.
inline constexpr size_t kPackageRecordMaxBytes = size_t{16} << 20;

using Md5Digest = std::array<uint8_t, 16>;

// The sums of a record, by path relative to "/".
struct PackageRecord {
  std::map<std::string, Md5Digest> sums;
};

// Where dpkg keeps the record of `package` (of architecture "all" or of
// the only architecture installed).
std::string packageRecordPath(const std::string& package);

// The record in the file at `path`; none when it is missing, no regular
// file, unreadable, larger than kPackageRecordMaxBytes, or not
// wholly made of well-formed lines (one cut short included), or names a
// path twice. An empty file is a record of no files.
std::optional<PackageRecord> readPackageRecord(const std::string& path);

// True when `path` (absolute) has a sum in `record` and is a regular file
// whose content has that sum. A file that is no regular file (a pipe, a
// device, a folder, a symbolic link) is refused without being read, and a
// pipe without waiting for a writer. Safe to call from several threads.
bool matchesPackageRecord(const PackageRecord& record, const std::string& path);

}  // namespace tavrin::platform
