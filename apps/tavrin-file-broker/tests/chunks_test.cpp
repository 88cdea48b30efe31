// Asset chunks as the client gets them from the program: the same bytes on
// every kind of standard output, and never bytes that their identity does
// not describe.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reads.hpp"
#include "support.hpp"

namespace {

using broker_test::temp_tree;

std::string patterned(std::size_t size) {
  std::string content(size, '\0');
  unsigned value = 12345;
  for (char& c : content) {
    value = value * 1103515245u + 12345u;
    c = static_cast<char>(value >> 16);
  }
  return content;
}

std::string identity_of(const temp_tree& tree, const std::string& relative) {
  struct stat status {};
  EXPECT_EQ(lstat(tree.path(relative).c_str(), &status), 0);
  char identity[broker::identity_size];
  EXPECT_TRUE(broker::file_identity(status, identity));
  return identity;
}

// What the broker writes in asset mode for the requests on standard input,
// with its standard output of the given kind.
enum class output_kind { file, pipe, socket };

std::string asset_run(const std::string& root, const std::string& requests, output_kind kind) {
  int input = memfd_create("requests", MFD_CLOEXEC);
  EXPECT_NE(input, -1);
  EXPECT_EQ(write(input, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  lseek(input, 0, SEEK_SET);
  int ends[2] = {-1, -1};
  if (kind == output_kind::file) {
    ends[0] = memfd_create("replies", MFD_CLOEXEC);
    ends[1] = fcntl(ends[0], F_DUPFD_CLOEXEC, 0);
  } else if (kind == output_kind::pipe) {
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(input, 0) != 0 || dup2(ends[1], 1) != 1) {
      _exit(101);
    }
    execl(broker_test::broker_program(), broker_test::broker_program(), root.c_str(),
          "--asset-readonly", static_cast<char*>(nullptr));
    _exit(102);
  }
  close(ends[1]);
  close(input);
  std::string output;
  if (kind != output_kind::file) {
    char buffer[65536];
    for (;;) {
      ssize_t got = read(ends[0], buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (kind == output_kind::file) {
    struct stat size {};
    fstat(ends[0], &size);
    output.resize(static_cast<std::size_t>(size.st_size));
    EXPECT_EQ(pread(ends[0], output.data(), output.size(), 0), size.st_size);
  }
  close(ends[0]);
  return output;
}

TEST(ChunkOutput, EveryOutputGetsTheSameBytes) {
  temp_tree tree;
  const std::string content = patterned(500000);
  tree.write("big", content);
  tree.write("small", "tiny");
  std::string requests;
  std::string expected = "READY\n";
  const std::string big_header = "500000\t" + identity_of(tree, "big") + "\n";
  const struct {
    std::string path;
    std::string offset;
    std::optional<std::string> payload;
  } steps[] = {
      {"big", "0", big_header + content.substr(0, 196608)},
      {"big", "196608", big_header + content.substr(196608, 196608)},
      {"missing", "0", std::nullopt},
      {"big", "500001", std::nullopt},
      {"big", "393216", big_header + content.substr(393216)},
      {"small", "1", "4\t" + identity_of(tree, "small") + "\niny"},
      {"big", "12345", big_header + content.substr(12345, 196608)},
      {"big", "1000", big_header + content.substr(1000, 196608)},
      {"big", "4095", big_header + content.substr(4095, 196608)},
      {"big", "499999", big_header + content.substr(499999)},
      {"big", "500000", big_header},
  };
  for (const auto& step : steps) {
    requests += "A\t" + step.path + "\t" + step.offset + "\n";
    expected += step.payload ? "OK " + std::to_string(step.payload->size()) + "\n" + *step.payload
                             : std::string("ERR\n");
  }
  const struct {
    const char* name;
    output_kind kind;
  } runs[] = {
      {"regular file", output_kind::file},
      {"pipe", output_kind::pipe},
      {"socket", output_kind::socket},
  };
  for (const auto& run : runs) {
    std::string output = asset_run(tree.root(), requests, run.kind);
    EXPECT_EQ(output.size(), expected.size()) << run.name;
    EXPECT_TRUE(output == expected) << run.name;
  }
}

// A non-blocking output pipe that is full: the broker waits for room and
// every chunk still arrives whole. The three replies together are larger
// than the pipe, even once the broker has widened it, so the broker meets it
// full.
TEST(ChunkOutput, ANonBlockingFullPipeStillGetsEveryChunkWhole) {
  temp_tree tree;
  const std::string content = patterned(400000);
  tree.write("big", content);
  const std::string header = "400000\t" + identity_of(tree, "big") + "\n";
  broker_test::broker_process broker({tree.root(), "--asset-readonly"},
                                     {.nonblocking_output = true, .output_pipe_size = 4096});
  ASSERT_TRUE(broker.ready());
  broker.send("A\tbig\t0\nA\tbig\t196608\nA\tbig\t393216\n");
  // From here on the broker's next write finds the pipe full (unless it
  // ended, which the replies then show).
  broker.wait_until_output_full();
  for (std::size_t offset : {0u, 196608u, 393216u}) {
    std::optional<broker_test::reply> answer = broker.next_reply();
    ASSERT_TRUE(answer.has_value()) << offset;
    EXPECT_TRUE(*answer == broker_test::ok(header + content.substr(offset, 196608))) << offset;
  }
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(broker.rest(), "");
}

// In asset mode the broker widens a pipe on its standard output to hold a
// whole reply, before it says it is ready; a pipe the client made larger
// stays as it was, and in normal mode the pipe is left alone.
TEST(ChunkOutput, AnOutputPipeIsWidenedToAWholeReplyAndNeverNarrowed) {
  temp_tree tree;
  const int whole_reply = static_cast<int>(broker::asset_chunk_max + broker::asset_header_room);
  const struct {
    const char* name;
    bool asset;
    int given;  // 0: the system's default
    int at_least;
    int at_most;
  } cases[] = {
      {"asset mode, one page", true, 4096, whole_reply, 1 << 20},
      {"asset mode, the default", true, 0, whole_reply, 1 << 20},
      {"asset mode, made larger", true, 1 << 19, 1 << 19, 1 << 19},
      {"normal mode", false, 4096, 4096, 4096},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{tree.root()};
    if (c.asset) {
      arguments.push_back("--asset-readonly");
    }
    broker_test::broker_process broker(arguments, {.output_pipe_size = c.given});
    ASSERT_TRUE(broker.ready()) << c.name;
    EXPECT_GE(broker.output_pipe_capacity(), c.at_least) << c.name;
    EXPECT_LE(broker.output_pipe_capacity(), c.at_most) << c.name;
    EXPECT_EQ(broker.finish(), 0) << c.name;
  }
}

// A reply is what the file held while its identity was taken, even when the
// file changes in place after the reply was written but before the client
// reads it. The output pipe is made large enough to hold the whole reply,
// so that the broker has written all of it before anything changes.
TEST(ChunkOutput, AChangeAfterTheReplyWasWrittenNeverReachesIt) {
  constexpr std::size_t size = 300000;
  constexpr std::size_t chunk = broker::asset_chunk_max;
  temp_tree tree;
  const std::string before = patterned(size);
  tree.write("big", before);
  const std::string header = std::to_string(size) + "\t" + identity_of(tree, "big") + "\n";
  const std::string payload = header + before.substr(0, chunk);
  const std::string reply_bytes = "OK " + std::to_string(payload.size()) + "\n" + payload;
  broker_test::broker_process broker({tree.root(), "--asset-readonly"},
                                     {.output_pipe_size = 1 << 19});
  ASSERT_TRUE(broker.ready());
  broker.send(broker_test::asset_request("big", 0));
  ASSERT_TRUE(broker.wait_until_output_holds(reply_bytes.size()))
      << "the whole reply never sat in the pipe";

  // Same size, same inode: bytes of the chunk overwritten where they lie.
  // The time is set, not left to the clock, so that the identity surely
  // differs afterwards.
  std::string after = before;
  const std::string changed(8192, 'x');
  after.replace(4000, changed.size(), changed);
  int file = open(tree.path("big").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_NE(file, -1);
  ASSERT_EQ(pwrite(file, changed.data(), changed.size(), 4000),
            static_cast<ssize_t>(changed.size()));
  const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(futimens(file, times), 0);
  close(file);

  std::optional<broker_test::reply> answer = broker.next_reply();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok);
  ASSERT_EQ(answer->payload.size(), payload.size());
  EXPECT_EQ(answer->payload.substr(0, header.size()), header);
  const std::string got = answer->payload.substr(header.size());
  std::size_t differ = 0;
  while (differ < chunk && got[differ] == before[differ]) {
    differ++;
  }
  EXPECT_EQ(differ, chunk) << "the chunk differs from the file's contents under its identity "
                           << "from byte " << differ;

  // The kept file is served again, now under its new identity.
  const std::string new_header = std::to_string(size) + "\t" + identity_of(tree, "big") + "\n";
  ASSERT_NE(new_header, header);
  std::optional<broker_test::reply> again = broker.ask(broker_test::asset_request("big", 0));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == broker_test::ok(new_header + after.substr(0, chunk)));
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(broker.rest(), "");
}

}  // namespace
