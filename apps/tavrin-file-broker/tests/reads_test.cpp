// Whole-file reads, listings, the identity string and asset chunks.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_state.hpp"
#include "paths.hpp"
#include "reads.hpp"
#include "support.hpp"

namespace {

using broker::byte_buffer;

// Exercises whole-file reads, directory listings, file identities and asset chunks directly on the
// broker's functions, without a child process. Each test builds files in its own temporary tree,
// then calls helpers that open paths relative to a descriptor for the tree's root and turn buffers
// into strings, sets or an empty optional on failure. The broker state is shared by the calls
// within a test: it holds the size bound, the walk method that must be chosen before a path is
// opened, and the asset file kept open between chunk requests.
class Reads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small enough that 16 and 17 bytes test the two sides of the bound; a test that needs another
    // bound sets it before calling a helper.
    state.file_bound = 16;
    root = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(root, -1);
    std::optional<broker::walk_method> walk = broker::choose_walk_method(root);
    ASSERT_TRUE(walk.has_value());
    state.walk = *walk;
  }
  void TearDown() override {
    // A successful asset request leaves its file open in the state, so that descriptor has to be
    // released here as well as the root.
    broker::drop_asset_file(state);
    close(root);
  }

  // read_bytes on a path opened as the "R" request opens it.
  std::optional<std::string> read_path(const char* path) {
    // A refused open and a refused read both come back as nullopt, so a test using this helper
    // sees that a path is refused, not at which step.
    int fd = broker::open_relative(root, path, false, state.walk);
    if (fd == -1) {
      return std::nullopt;
    }
    byte_buffer content;
    bool ok = broker::read_bytes(fd, state.file_bound, content);
    close(fd);
    if (!ok) {
      // A failed read must hand back no partial content: the buffer stays without data and with
      // length 0.
      EXPECT_EQ(content.data, nullptr);
      EXPECT_EQ(content.length, 0u);
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(content.data.get()), content.length);
  }

  // The listing of a directory as a set of records ("Fname", "Dname").
  std::optional<std::set<std::string>> list(const char* path) {
    int fd = broker::open_relative(root, path, true, state.walk);
    if (fd == -1) {
      return std::nullopt;
    }
    // Reused by every call, which is fine because the records are copied into the set before
    // returning.
    static unsigned char buffer[broker::listing_size];
    std::size_t length = 0;
    if (!broker::list_directory(fd, state.file_bound, buffer, length)) {
      return std::nullopt;
    }
    // The number is tested before anything else is opened, since a new descriptor could take the
    // same number and hide the result.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "list_directory must close its descriptor";
    std::set<std::string> records;
    std::size_t at = 0;
    // Records lie end to end, each closed by a NUL: for "Fa", NUL, "Db", NUL the length is 6 and
    // the starts are 0 and 3. Bounding strnlen by the bytes left keeps a missing last NUL from
    // running past the listing.
    while (at < length) {
      const char* record = reinterpret_cast<const char*>(buffer + at);
      std::size_t size = strnlen(record, length - at);
      EXPECT_LT(at + size, length) << "record without its NUL";
      records.emplace(record, size);
      at += size + 1;
    }
    return records;
  }

  // Computed from the file's status at the time of the call, so a test must call it after a rename
  // or time change to get the identity the broker will report.
  std::string identity_of(const std::string& relative) {
    struct stat status {};
    EXPECT_EQ(lstat(tree.path(relative).c_str(), &status), 0);
    char identity[broker::identity_size];
    EXPECT_TRUE(broker::file_identity(status, identity));
    return identity;
  }

  std::optional<std::string> asset(const char* path, std::uint64_t offset) {
    broker::byte_buffer payload;
    if (!broker::read_asset(state, root, path, offset, payload)) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(payload.data.get()), payload.length);
  }

  broker_test::temp_tree tree;
  broker::broker_state state;
  int root = -1;
};

TEST_F(Reads, ReadBytesTakesSinglyLinkedRegularFilesUpToTheBound) {
  tree.write("empty", "");
  tree.write("exact", std::string(16, 'x'));
  tree.write("over", std::string(17, 'x'));
  tree.write("linked", "two names");
  // The second name raises the link count to 2, which alone makes this short file unreadable.
  ASSERT_EQ(link(tree.path("linked").c_str(), tree.path("second").c_str()), 0);
  tree.make_dir("dir");
  ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0600), 0);
  tree.make_symlink("exact", "link");

  EXPECT_EQ(read_path("empty"), "");
  EXPECT_EQ(read_path("exact"), std::string(16, 'x'));
  EXPECT_EQ(read_path("over"), std::nullopt);
  EXPECT_EQ(read_path("linked"), std::nullopt);
  EXPECT_EQ(read_path("dir"), std::nullopt);
  EXPECT_EQ(read_path("fifo"), std::nullopt);  // returns at once: no writer needed
  EXPECT_EQ(read_path("link"), std::nullopt);
}

TEST_F(Reads, ReadBytesRefusesGrowthAndReturnsShrinkageShorter) {
  // A procfs file claims size 0 and yet yields bytes: exactly what growth
  // after the status query looks like.
  state.file_bound = 65536;
  // The bound was raised first so that the refusal comes from the unexpected bytes and not from
  // the file being over 16 bytes.
  int grows = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(grows, -1);
  byte_buffer content;
  EXPECT_FALSE(broker::read_bytes(grows, state.file_bound, content));
  close(grows);

  // Reading from a later position sees fewer bytes than the measured size.
  tree.write("ten", "0123456789");
  int fd = open(tree.path("ten").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_NE(fd, -1);
  // The status still says 10 bytes, but only 6 remain after position 4; the result must have
  // length 6, not 10.
  ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
  ASSERT_TRUE(broker::read_bytes(fd, state.file_bound, content));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(content.data.get()), content.length),
            "456789");
  close(fd);
}

TEST_F(Reads, ListingShowsOnlyUsableEntries) {
  tree.write("small", "x");
  tree.write("big", std::string(17, 'x'));
  tree.write("linked", "x");
  ASSERT_EQ(link(tree.path("linked").c_str(), tree.path("linked2").c_str()), 0);
  tree.make_dir("sub");
  tree.make_dir(".git");
  tree.write(".env", "x");
  tree.write("id.key", "x");
  tree.make_symlink("small", "link");
  tree.make_symlink("sub", "dirlink");
  ASSERT_EQ(mkfifo(tree.path("fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(sock, -1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = tree.path("sock");
  // Strictly less, because the copy below includes the terminating NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the socket leaves its name in the directory, so the listing still meets an entry of
  // that type.
  close(sock);
  // A subdirectory is shown whatever its size and link count.
  tree.make_dir("sub/a");
  tree.make_dir("sub/b");

  std::set<std::string> expected{std::string("Fsmall"), std::string("Dsub")};
  EXPECT_EQ(list(""), expected);
  EXPECT_EQ(list("sub"), (std::set<std::string>{"Da", "Db"}));
  // An empty directory is a successful listing with no records, distinct from the nullopt of a
  // failed one.
  EXPECT_EQ(list("sub/a"), std::set<std::string>{});
  EXPECT_EQ(list("small"), std::nullopt);
  EXPECT_EQ(list("dirlink"), std::nullopt);
}

TEST_F(Reads, ListingFailsWholeBeyond4096EntriesEvenWhenMostAreSkipped) {
  tree.make_dir("many");
  // 4094 names plus "." and ".." make exactly 4096 entries.
  for (int i = 0; i < 4094; i++) {
    tree.make_symlink("x", "many/" + std::to_string(i));
  }
  tree.write("many/shown", "");
  EXPECT_EQ(list("many"), std::nullopt);  // 4097 entries
  // Removing one skipped link brings the count back to 4096, which shows that hidden entries count
  // towards the limit like shown ones.
  ASSERT_EQ(unlink(tree.path("many/0").c_str()), 0);
  EXPECT_EQ(list("many"), std::set<std::string>{"Fshown"});
}

TEST_F(Reads, ListingFailsWholeBeyond65536Bytes) {
  tree.make_dir("wide");
  // 256 records of a 254-byte name take exactly 65536 bytes.
  for (int i = 0; i < 256; i++) {
    // Numbers from 1000 to 1255 all have four digits, so padding with 250 letters gives distinct
    // names of 254 bytes. With the type letter and the NUL a record takes 256 bytes.
    std::string name = std::to_string(1000 + i);
    name += std::string(254 - name.size(), 'n');
    tree.make_dir("wide/" + name);
  }
  auto listing = list("wide");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->size(), 256u);
  // One byte more in one name: 65537 bytes.
  std::string name = "1000" + std::string(250, 'n');
  ASSERT_EQ(rename(tree.path("wide/" + name).c_str(), tree.path("wide/" + name + "m").c_str()), 0);
  EXPECT_EQ(list("wide"), std::nullopt);
}

TEST_F(Reads, IdentityNamesInodeSizeAndTimes) {
  tree.write("a", "one");
  tree.write("b", "one");
  std::string first = identity_of("a");
  // Six colons separate seven decimal fields, the second being the inode number checked below.
  EXPECT_EQ(std::count(first.begin(), first.end(), ':'), 6) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789:"), std::string::npos) << first;
  struct stat status {};
  ASSERT_EQ(stat(tree.path("a").c_str(), &status), 0);
  std::string second_field = first.substr(first.find(':') + 1);
  EXPECT_EQ(second_field.substr(0, second_field.find(':')), std::to_string(status.st_ino));

  EXPECT_EQ(identity_of("a"), first);
  EXPECT_NE(identity_of("b"), first);  // another inode
  // The access time is left alone, so the difference must come from the modification and change
  // times.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path("a").c_str(), times, 0), 0);
  EXPECT_NE(identity_of("a"), first);  // new modification (and change) time
}

TEST_F(Reads, AssetChunksCarrySizeAndIdentity) {
  std::string content(500000, '\0');
  for (std::size_t i = 0; i < content.size(); i++) {
    // The period of 23 does not divide the chunk size, so chunks start on different letters ('a',
    // 'e' and 'i') and one served from the wrong offset would not match.
    content[i] = static_cast<char>('a' + i % 23);
  }
  tree.make_dir("d");
  tree.write("d/big", content);
  std::string header = "500000\t" + identity_of("d/big") + "\n";

  EXPECT_EQ(asset("d/big", 0), header + content.substr(0, 196608));
  EXPECT_EQ(asset("d/big", 196608), header + content.substr(196608, 196608));
  // The last chunk is short: 500000 - 393216 leaves 106784 bytes.
  EXPECT_EQ(asset("d/big", 393216), header + content.substr(393216));
  EXPECT_EQ(asset("d/big", 500000), header);
  int kept = state.asset_file;
  EXPECT_NE(kept, -1);
  EXPECT_STREQ(state.asset_path, "d/big");
  EXPECT_EQ(asset("d/big", 500000), header);
  EXPECT_EQ(state.asset_file, kept) << "the same path reuses the kept file";

  // One byte past the end is a failure, and a failure also drops the kept file and clears its
  // path.
  EXPECT_EQ(asset("d/big", 500001), std::nullopt);
  EXPECT_EQ(state.asset_file, -1);
  EXPECT_STREQ(state.asset_path, "");
}

TEST_F(Reads, AssetSizeLimitIs100MiB) {
  int fd = open(tree.path("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_NE(fd, -1);
  // Extending an empty file sets the size without writing 100 MiB of data; the gap reads as zero
  // bytes.
  ASSERT_EQ(ftruncate(fd, 104857600), 0);
  close(fd);
  auto last = asset("sparse", 104857600 - 10);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->substr(last->size() - 10), std::string(10, '\0'));
  // The file grows after it has been served once, so the limit has to hold on later requests too,
  // not only at the first.
  ASSERT_EQ(truncate(tree.path("sparse").c_str(), 104857601), 0);
  EXPECT_EQ(asset("sparse", 0), std::nullopt);
}

TEST_F(Reads, AssetNoticesReplacementAndFollowsARenamedKeptFile) {
  tree.write("f", "old content");
  std::string old_header = "11\t" + identity_of("f") + "\n";
  EXPECT_EQ(asset("f", 0), old_header + "old content");

  // Renamed away with one link still: served under the old path, with its
  // own identity (a rename updates the status-change time).
  ASSERT_EQ(rename(tree.path("f").c_str(), tree.path("moved").c_str()), 0);
  EXPECT_EQ(asset("f", 4), "11\t" + identity_of("moved") + "\ncontent");

  // Replaced by renaming another file over it: the kept file loses its
  // last link, so one failure, then the new file with its own identity.
  tree.write("g", "first");
  // This request makes "g" the kept file; without it the replacement below would simply be opened
  // by name and nothing would fail.
  EXPECT_TRUE(asset("g", 0).has_value());
  tree.write("incoming", "second");
  ASSERT_EQ(rename(tree.path("incoming").c_str(), tree.path("g").c_str()), 0);
  EXPECT_EQ(asset("g", 0), std::nullopt);
  EXPECT_EQ(asset("g", 0), "6\t" + identity_of("g") + "\nsecond");
}

TEST_F(Reads, AssetAlternatingPathsReopenAndRefusesUnusableFiles) {
  tree.write("a", "A");
  tree.write("b", "B");
  tree.write("linked", "L");
  ASSERT_EQ(link(tree.path("linked").c_str(), tree.path("linked2").c_str()), 0);
  tree.make_symlink("a", "link");
  tree.make_dir("dir");
  EXPECT_TRUE(asset("a", 0).has_value());
  EXPECT_STREQ(state.asset_path, "a");
  // There is room for one kept file, so asking for another path replaces it and going back to "a"
  // opens that file again.
  EXPECT_TRUE(asset("b", 0).has_value());
  EXPECT_STREQ(state.asset_path, "b");
  EXPECT_TRUE(asset("a", 0).has_value());
  EXPECT_STREQ(state.asset_path, "a");
  // The first of these requests arrives while "a" is still kept; its failure must not leave "a" or
  // the refused file open.
  for (const char* path : {"linked", "link", "dir", "missing"}) {
    EXPECT_EQ(asset(path, 0), std::nullopt) << path;
    EXPECT_EQ(state.asset_file, -1) << path;
  }
}

}  // namespace
