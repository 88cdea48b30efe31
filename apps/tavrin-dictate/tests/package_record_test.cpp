// Debian's record of a package's files: reading the record, and comparing
// files with it, on a folder of small files and a record written here. The
// sums are those of RFC 1321's test suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/package_record.hpp"

namespace tavrin::platform {
namespace {

constexpr const char* kAbcSum = "900150983cd24fb0d6963f7d28e17f72";
constexpr const char* kEmptySum = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kMillionASum = "7707d6ae4e027c70eea2a935c2296f21";  // "a" 1000000 times
// A check that waits on a pipe never returns by itself; one that works
// takes milliseconds.
constexpr std::chrono::seconds kHangBound{20};

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

// A folder of files and a record of them, removed at the end of the test.
class Folder {
 public:
  Folder() {
    char path[] = "/tmp/tavrin-package-record-XXXXXX";
    if (mkdtemp(path) != nullptr)
      dir_ = path;
  }
  ~Folder() {
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A record line for `name` in this folder, as dpkg writes it.
  std::string line(const char* sum, const std::string& name) const {
    return std::string(sum) + "  " + path(name).substr(1) + "\n";
  }
  std::optional<PackageRecord> record(const std::string& text) const {
    if (!writeFile(path("record"), text))
      return std::nullopt;
    return readPackageRecord(path("record"));
  }

 private:
  std::string dir_;
};

// Runs `check`, bounded: a check that waits on the pipe at `path` is let
// go by a writer, and counts as hung.
template <typename Check>
std::optional<bool> bounded(const std::string& path, Check check) {
  std::future<bool> answer = std::async(std::launch::async, check);
  if (answer.wait_for(kHangBound) == std::future_status::ready)
    return answer.get();
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0)
    close(writer);
  answer.wait();
  return std::nullopt;
}

struct RecordCase {
  const char* name;
  std::string text;  // with "@" for the folder's path relative to "/"
  bool valid;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

class RecordText : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordText, IsReadOnlyWhenWellFormed) {
  const RecordCase& c = GetParam();
  const Folder folder;
  std::string text = c.text;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
    text.replace(at, 1, folder.path("").substr(1));
  const std::optional<PackageRecord> record = folder.record(text);
  EXPECT_EQ(record.has_value(), c.valid);
}

const std::string kTwoLines = std::string(kAbcSum) + "  @abc\n" + kEmptySum + "  @with space\n";

INSTANTIATE_TEST_SUITE_P(
    PackageRecord, RecordText,
    testing::Values(RecordCase{"TwoLines", kTwoLines, true}, RecordCase{"Empty", "", true},
                    RecordCase{"CutShort", kTwoLines.substr(0, kTwoLines.size() - 1), false},
                    RecordCase{"CutInTheSum", kTwoLines.substr(0, 10), false},
                    RecordCase{"UpperCaseSum", "900150983CD24FB0D6963F7D28E17F72  @abc\n", false},
                    RecordCase{"ShortSum", "900150983cd24fb0d6963f7d28e17f7  @abc\n", false},
                    RecordCase{"OneSpace", "900150983cd24fb0d6963f7d28e17f72 @abc\n", false},
                    RecordCase{"NoPath", "900150983cd24fb0d6963f7d28e17f72  \n", false},
                    RecordCase{"EmptyLine", kTwoLines + "\n", false},
                    RecordCase{"PathTwice", kTwoLines + kAbcSum + "  @abc\n", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(PackageRecord, GivesEachPathItsSum) {
  const Folder folder;
  const std::optional<PackageRecord> record =
      folder.record(folder.line(kAbcSum, "abc") + folder.line(kEmptySum, "with space"));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->sums.size(), 2U);
  const Md5Digest abc{0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                      0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(record->sums.at(folder.path("abc").substr(1)), abc);
  EXPECT_EQ(record->sums.count(folder.path("with space").substr(1)), 1U);
}

// A record is refused when it is no regular file, and a pipe at once.
TEST(PackageRecord, OnlyARegularFileIsRead) {
  const Folder folder;
  EXPECT_FALSE(readPackageRecord(folder.path("missing")));
  EXPECT_FALSE(readPackageRecord(folder.path("")));
  ASSERT_EQ(mkfifo(folder.path("pipe").c_str(), 0600), 0);
  const std::string pipe = folder.path("pipe");
  EXPECT_EQ(bounded(pipe, [&pipe] { return readPackageRecord(pipe).has_value(); }), false);
}

TEST(PackageRecord, OneLargerThanTheBoundIsRefused) {
  const Folder folder;
  const std::string line = folder.line(kAbcSum, "abc");
  std::string lines;
  for (size_t i = 0; lines.size() <= kPackageRecordMaxBytes; ++i)
    lines += line.substr(0, line.size() - 1) + std::to_string(i) + "\n";
  EXPECT_FALSE(folder.record(lines));
  // The same lines within the bound are a record.
  EXPECT_TRUE(folder.record(lines.substr(0, lines.rfind('\n', kPackageRecordMaxBytes - 1) + 1)));
}

struct FileCase {
  const char* name;
  std::string file;  // in the folder; see FileMatch
  bool matches;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class FileMatch : public testing::TestWithParam<FileCase> {};

// The folder holds abc ("abc"), empty, million (a million "a", more than
// one read), changed (million with its middle byte changed), unrecorded,
// a folder, a symbolic link to abc and a pipe; the record gives each of
// them but unrecorded the sum of what it should hold, and "missing" one
// though it is not there.
TEST_P(FileMatch, OnlyTheRecordedContentMatches) {
  const FileCase& c = GetParam();
  const Folder folder;
  std::string changed(1000000, 'a');
  const std::string million = changed;
  changed[changed.size() / 2] = 'b';
  ASSERT_TRUE(writeFile(folder.path("abc"), "abc"));
  ASSERT_TRUE(writeFile(folder.path("empty"), ""));
  ASSERT_TRUE(writeFile(folder.path("million"), million));
  ASSERT_TRUE(writeFile(folder.path("changed"), changed));
  ASSERT_TRUE(writeFile(folder.path("unrecorded"), "abc"));
  ASSERT_EQ(mkdir(folder.path("folder").c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder.path("abc").c_str(), folder.path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(folder.path("pipe").c_str(), 0600), 0);
  const std::optional<PackageRecord> record =
      folder.record(folder.line(kAbcSum, "abc") + folder.line(kEmptySum, "empty") +
                    folder.line(kMillionASum, "million") + folder.line(kMillionASum, "changed") +
                    folder.line(kEmptySum, "folder") + folder.line(kAbcSum, "link") +
                    folder.line(kEmptySum, "pipe") + folder.line(kAbcSum, "missing"));
  ASSERT_TRUE(record);
  // "relative": abc's path as the record gives it, relative to "/".
  const std::string path = c.file.empty()         ? c.file
                           : c.file == "relative" ? folder.path("abc").substr(1)
                                                  : folder.path(c.file);
  EXPECT_EQ(bounded(path, [&record, &path] { return matchesPackageRecord(*record, path); }),
            c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    PackageRecord, FileMatch,
    testing::Values(FileCase{"Small", "abc", true}, FileCase{"Empty", "empty", true},
                    FileCase{"ManyReads", "million", true},
                    FileCase{"OneByteChanged", "changed", false},
                    FileCase{"NotInTheRecord", "unrecorded", false},
                    FileCase{"Missing", "missing", false}, FileCase{"Folder", "folder", false},
                    FileCase{"SymbolicLink", "link", false}, FileCase{"Pipe", "pipe", false},
                    FileCase{"RelativePath", "relative", false}, FileCase{"NoPath", "", false}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin::platform
