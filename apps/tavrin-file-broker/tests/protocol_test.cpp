// The broker as its client sees it: start-up, framing, the four commands
// and the request limit, over real pipes to a real child process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using broker_test::broker_process;
using broker_test::err;
using broker_test::ok;
using broker_test::reply;
using broker_test::temp_tree;

using namespace std::string_literals;

// Every reply until the broker stops answering, then its exit status.
struct run_result {
  std::vector<reply> replies;
  int status = -1;
  std::string rest;
  std::string errors;
};

run_result drive(broker_process& broker, const std::string& input) {
  run_result result;
  broker.send(input);
  broker.close_input();
  while (auto answer = broker.next_reply()) {
    result.replies.push_back(*answer);
  }
  result.status = broker.finish();
  result.rest = broker.rest();
  result.errors = broker.errors();
  return result;
}

run_result run_broker(const std::vector<std::string>& arguments, const std::string& input) {
  broker_process broker(arguments);
  if (!broker.ready()) {
    ADD_FAILURE() << "no READY";
    return {};
  }
  return drive(broker, input);
}

TEST(StartUp, RefusesBadCommandLinesWithStatus1AndNoOutput) {
  temp_tree tree;
  tree.make_dir("real");
  tree.make_symlink("real", "link");
  const std::string root = tree.root();
  const std::vector<std::vector<std::string>> refused = {
      {},
      {root, "1", "2"},
      {"relative/path"},
      {""},
      {"/" + std::string(4095, 'a')},
      {root, "0"},
      {root, "000000000"},
      {root, "33554433"},
      {root, "1234567890"},
      {root, "+5"},
      {root, " 5"},
      {root, "5 "},
      {root, ""},
      {root, "--asset"},
      {root, "--ASSET-READONLY"},
      {root + "/missing"},
      {root + "/link"},
      {root + "/link/"},
  };
  for (const auto& arguments : refused) {
    broker_process broker(arguments);
    int status = broker.finish();
    std::string shown = arguments.empty() ? "(none)" : arguments[0];
    EXPECT_EQ(status, 1) << shown << " (" << arguments.size() << " arguments)";
    EXPECT_EQ(broker.rest(), "") << shown;
    EXPECT_EQ(broker.errors(), "") << shown;
  }
}

TEST(StartUp, AcceptsBoundsRootsAndTheAssetFlag) {
  temp_tree tree;
  tree.write("one", "1");
  tree.write("two", "22");
  run_result bound_one =
      run_broker({tree.root(), "000000001"},
                 broker_test::read_request("one") + broker_test::read_request("two"));
  EXPECT_EQ(bound_one.replies, (std::vector<reply>{ok("1"), err()}));
  EXPECT_EQ(bound_one.status, 0);
  EXPECT_EQ(bound_one.errors, "");

  run_result largest = run_broker({tree.root(), "33554432"}, broker_test::read_request("two"));
  EXPECT_EQ(largest.replies, std::vector<reply>{ok("22")});

  // Repeated and trailing slashes in the root are walked over.
  run_result slashes = run_broker({"/" + tree.root() + "//", "--asset-readonly"},
                                  broker_test::asset_request("two", 2));
  ASSERT_EQ(slashes.replies.size(), 1u);
  EXPECT_TRUE(slashes.replies[0].ok);

  run_result top = run_broker({"/"}, "L\t\n");
  ASSERT_EQ(top.replies.size(), 1u);
  EXPECT_TRUE(top.replies[0].ok);
  EXPECT_EQ(top.status, 0);
}

// Each case: input, then a probe request; the replies show whether the
// loop went on after the input or ended without a word.
struct framing_case {
  const char* name;
  std::string input;
  std::vector<reply> expected;
  bool probe = true;  // false where the input must be the last thing sent
};

class Framing : public ::testing::Test {
 protected:
  void check(const std::vector<std::string>& arguments, const std::string& probe,
             const std::vector<framing_case>& cases) {
    for (const auto& c : cases) {
      broker_process broker(arguments);
      ASSERT_TRUE(broker.ready()) << c.name;
      run_result result = drive(broker, c.probe ? c.input + probe : c.input);
      EXPECT_EQ(result.replies, c.expected) << c.name;
      EXPECT_EQ(result.status, 0) << c.name;
      EXPECT_EQ(result.rest, "") << c.name;
      EXPECT_EQ(result.errors, "") << c.name;
    }
  }
  void SetUp() override {
    tree.write("probe", "P");
    tree.write("empty", "");
  }
  temp_tree tree;
};

TEST_F(Framing, RequestLines) {
  const std::string longest = "R\t" + std::string(4156, 'a') + "\n";  // 4159 bytes
  ASSERT_EQ(longest.size(), 4159u);
  const reply probe = ok("P");
  check({tree.root()}, "R\tprobe\n",
        {
            {"empty line ends", "\n", {}},
            {"letter alone ends", "R\n", {}},
            {"two bytes at the end", "R\t", {}, false},
            {"empty read path", "R\t\n", {err(), probe}},
            {"longest line is answered", longest, {err(), probe}},
            {"one byte more ends", "R\t" + std::string(4157, 'a') + "\n", {}},
            {"NUL inside ends", "R\tpro\0be\n"s, {}},
            {"CR LF read", "R\tprobe\r\n", {err(), probe}},
            {"CR LF list", "L\t\r\n", {err(), probe}},
            {"CR LF write ends", "W\tprobe\t1\t1\r\n", {}},
            {"unknown letter", "X\tprobe\n", {err(), probe}},
            {"letters are case-sensitive", "r\tprobe\n", {err(), probe}},
            {"blank instead of TAB", "R probe\n", {err(), probe}},
            {"asset request in normal mode", "A\tprobe\t0\n", {err(), probe}},
            {"unterminated last line", "R\tprobe", {}, false},
        });
}

TEST_F(Framing, WritePayloads) {
  const reply probe = ok("P");
  check({tree.root(), "8"}, "R\tprobe\n",
        {
            {"refused path consumes both payloads", "W\t.git/x\t5\t3\n12345abc", {err(), probe}},
            {"stray line feed after payload ends", "W\t.git/x\t5\t3\n12345abc\n", {err()}},
            {"both -1 consume nothing", "W\tnew\t-1\t-1\n", {err(), probe}},
            {"bound is accepted", "W\tnew1\t-1\t8\n12345678", {ok(), probe}},
            {"bound + 1 ends", "W\tnew\t-1\t9\n123456789", {}},
            {"below -1 ends", "W\tnew\t-2\t1\nx", {}},
            {"empty fields mean 0 and 0", "W\tempty\t\t\n", {ok(), probe}},
            {"blanks and sign before digits", "W\tnew2\t -1\t+2\nab", {ok(), probe}},
            {"blank after digits ends", "W\tnew\t-1 \t2\nab", {}},
            {"letters end", "W\tnew\t-1\tx\n", {}},
            {"sign alone ends", "W\tnew\t-\t1\nx", {}},
            {"blanks alone end", "W\tnew\t \t1\nx", {}},
            {"hexadecimal ends", "W\tnew\t-1\t0x1\nx", {}},
            {"overflowing new length ends", "W\tnew\t-1\t99999999999999999999\n", {}},
            {"overflowing negative length ends", "W\tnew\t-99999999999999999999\t1\nx", {}},
            {"length that wraps to 1 ends", "W\tnew\t-1\t18446744073709551617\nx", {}},
            {"third TAB in the length ends", "W\tnew\t-1\t1\t\nx", {}},
            {"missing TAB ends", "W\tnew\t-1\n", {}},
            {"path alone ends", "W\tnew\n", {}},
            {"short payload ends", "W\tnever\t-1\t8\n1234", {}, false},
        });
  EXPECT_FALSE(tree.exists("never")) << "a cut payload changes nothing";
}

TEST_F(Framing, AssetModeServesOnlyAssetRequests) {
  tree.write("chunk", "abc");
  // The header carries the identity; only its size part is fixed here.
  broker_process broker({tree.root(), "--asset-readonly"});
  ASSERT_TRUE(broker.ready());
  std::string input =
      "R\tprobe\n"
      "L\t\n"
      "W\tprobe\t1\t1\n"
      "A\tprobe\n"
      "A\tprobe\t\n"
      "A\tprobe\t+1\n"
      "A\tprobe\t0000000000\n"
      "A\tprobe\t104857601\n"
      "A\tprobe\t1\r\n"
      "A\t../probe\t0\n"
      "A\tprobe\t2\n"
      "A\tchunk\t1\n"
      "A\tchunk\t3\n";
  run_result result = drive(broker, input);
  ASSERT_EQ(result.replies.size(), 13u);
  for (std::size_t i = 0; i < 10; i++) {
    EXPECT_EQ(result.replies[i], err()) << "request " << i;
  }
  EXPECT_EQ(result.replies[10], err()) << "offset beyond the size";
  ASSERT_TRUE(result.replies[11].ok);
  EXPECT_EQ(result.replies[11].payload.substr(0, 2), "3\t");
  EXPECT_EQ(result.replies[11].payload.substr(result.replies[11].payload.size() - 3), "\nbc");
  ASSERT_TRUE(result.replies[12].ok);
  EXPECT_EQ(result.replies[12].payload.back(), '\n') << "offset equal to size: header alone";
  EXPECT_EQ(result.replies[12].payload.substr(0, result.replies[12].payload.find('\n')),
            result.replies[11].payload.substr(0, result.replies[11].payload.find('\n')));
  EXPECT_EQ(result.status, 0);
}

TEST_F(Framing, RefusedAssetRequestsKeepTheFileAndFileFailuresDropIt) {
  tree.write("kept", "kept bytes");
  broker_process broker({tree.root(), "--asset-readonly"});
  ASSERT_TRUE(broker.ready());
  ASSERT_TRUE(broker.ask("A\tkept\t0\n")->ok);
  // Gone from its name, the kept file is still served under it...
  ASSERT_EQ(rename(tree.path("kept").c_str(), tree.path("elsewhere").c_str()), 0);
  EXPECT_EQ(broker.ask("A\tkept\tx\n"), err());     // offset rule
  EXPECT_EQ(broker.ask("A\tkept/..\t0\n"), err());  // path rule
  auto still = broker.ask("A\tkept\t5\n");
  ASSERT_TRUE(still && still->ok);
  EXPECT_EQ(still->payload.substr(still->payload.find('\n') + 1), "bytes");
  // ...until a check in the file steps fails, which drops it.
  EXPECT_EQ(broker.ask("A\tkept\t11\n"), err());
  EXPECT_EQ(broker.ask("A\tkept\t0\n"), err()) << "reopened by name, and the name is gone";
  EXPECT_EQ(broker.finish(), 0);
}

TEST(Commands, ReadListAndWriteRoundTrip) {
  temp_tree tree;
  tree.make_dir("src");
  tree.write("src/main.c", "int main;\n");
  tree.make_dir("src/.git");
  tree.write("src/.env", "SECRET=1");
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  using namespace broker_test;
  EXPECT_EQ(broker.ask(read_request("src/main.c")), ok("int main;\n"));
  EXPECT_EQ(broker.ask(read_request("src/.env")), err());
  EXPECT_EQ(broker.ask(list_request("src/.git")), err());
  EXPECT_EQ(broker.ask(list_request("src")), ok("Fmain.c\0"s));
  EXPECT_EQ(broker.ask(list_request("")), ok("Dsrc\0"s));

  EXPECT_EQ(broker.ask(create_request("src/new.txt", "first")), ok());
  EXPECT_EQ(broker.ask(create_request("src/new.txt", "again")), err());
  EXPECT_EQ(broker.ask(write_request("src/new.txt", "wrong", "second")), err());
  EXPECT_EQ(broker.ask(write_request("src/new.txt", "first", "second")), ok());
  EXPECT_EQ(broker.ask(read_request("src/new.txt")), ok("second"));
  EXPECT_EQ(broker.ask(write_request("src/.env", "SECRET=1", "x")), err());
  EXPECT_EQ(broker.ask(delete_request("src/new.txt", "second")), ok());
  EXPECT_EQ(broker.ask(read_request("src/new.txt")), err());
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(tree.read("src/.env"), "SECRET=1");
  std::vector<std::string> names = tree.names("src");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"main.c", ".git", ".env"}));
}

TEST(Commands, EmptyFilesAndEmptyListingsAnswerOk0) {
  temp_tree tree;
  tree.write("empty", "");
  tree.make_dir("nothing");
  tree.make_dir("filtered");
  tree.make_dir("filtered/.ssh");
  tree.make_symlink("../empty", "filtered/link");
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  EXPECT_EQ(broker.ask("R\tempty\n"), ok());
  EXPECT_EQ(broker.ask("L\tnothing\n"), ok());
  EXPECT_EQ(broker.ask("L\tfiltered\n"), ok());
  EXPECT_EQ(broker.finish(), 0);
}

// The /proc/PID/stat field 7: the controlling terminal, 0 when there is none.
std::string controlling_terminal(pid_t pid) {
  std::string stat;
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return "?";
  }
  char buffer[1024];
  ssize_t got = read(fd, buffer, sizeof buffer - 1);
  close(fd);
  if (got <= 0) {
    return "?";
  }
  stat.assign(buffer, static_cast<std::size_t>(got));
  // Fields after the parenthesised command name: state ppid pgrp session tty_nr.
  std::size_t at = stat.rfind(')');
  for (int field = 0; field < 5 && at != std::string::npos; field++) {
    at = stat.find(' ', at + 1);
  }
  if (at == std::string::npos) {
    return "?";
  }
  return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

TEST(Commands, OpeningATerminalNeverMakesItTheBrokersControllingTerminal) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  std::string slave = ptsname(master);
  std::string directory = slave.substr(0, slave.rfind('/'));
  std::string name = slave.substr(slave.rfind('/') + 1);
  // Each command that opens a file, in a broker of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "R\t" + name + "\n"},
      {"", "W\t" + name + "\t0\t1\nx"},
      {"--asset-readonly", "A\t" + name + "\t0\n"},
  };
  for (const auto& [mode, request] : cases) {
    std::vector<std::string> arguments{directory};
    if (!mode.empty()) {
      arguments.push_back(mode);
    }
    broker_process broker(arguments, {.new_session = true});
    ASSERT_TRUE(broker.ready());
    ASSERT_EQ(controlling_terminal(broker.pid()), "0");
    EXPECT_EQ(broker.ask(request), err()) << request;  // not a regular file
    EXPECT_EQ(controlling_terminal(broker.pid()), "0") << request;
    EXPECT_EQ(broker.finish(), 0);
  }
  close(master);
}

TEST(Commands, TemporaryNamesCountFromOneAcrossFailuresAndPassOverOccupiedOnes) {
  temp_tree tree;
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  auto temporary = [&](unsigned sequence) {
    return ".tavrin-write-" + std::to_string(broker.pid()) + "-" + std::to_string(sequence);
  };
  // Names an earlier run under the same process id may have left.
  tree.write(temporary(1), "left 1");
  tree.write(temporary(4), "left 4");
  using broker_test::create_request;
  // A failure before the temporary file (name exists) takes no number.
  tree.write("taken", "");
  EXPECT_EQ(broker.ask(create_request("taken", "x")), err());
  EXPECT_EQ(broker.ask(create_request("a", "x")), ok()) << "1 is occupied: 2";
  EXPECT_EQ(broker.ask(create_request("b", "x")), ok()) << "3";
  EXPECT_EQ(broker.ask(create_request("c", "x")), ok()) << "4 is occupied: 5";
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(tree.read(temporary(1)), "left 1") << "another run's file is not touched";
  EXPECT_EQ(tree.read(temporary(4)), "left 4");
  for (unsigned used : {2u, 3u, 5u}) {
    EXPECT_FALSE(tree.exists(temporary(used))) << used;
  }
  EXPECT_EQ(tree.read("c"), "x");
}

// A file-size limit cuts the temporary file's write short: the request fails
// as any short write does, rather than the limit's signal killing the broker
// and leaving the temporary file behind.
TEST(Commands, AFileSizeLimitFailsTheWriteAndLeavesTheTreeAsItWas) {
  temp_tree tree;
  tree.write("old", "old");
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  struct rlimit limit {
    16, 16
  };
  ASSERT_EQ(prlimit(broker.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  const std::string large(1000, 'n');
  using broker_test::create_request;
  EXPECT_EQ(broker.ask(create_request("new", large)), err());
  EXPECT_EQ(broker.ask(broker_test::write_request("old", "old", large)), err());
  EXPECT_EQ(broker.ask(create_request("small", "fits")), ok()) << "the loop goes on";
  EXPECT_EQ(broker.finish(), 0);
  EXPECT_EQ(tree.read("old"), "old");
  std::vector<std::string> names = tree.names("");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"old", "small"}));
}

TEST(Loop, EndsAfter8192RequestsWithoutAReply) {
  temp_tree tree;
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  std::string input;
  for (int i = 0; i < 8193; i++) {
    input += "X\t\n";
  }
  run_result result = drive(broker, input + "L\t\n");
  EXPECT_EQ(result.replies.size(), 8192u);
  EXPECT_EQ(result.replies.back(), err());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.rest, "");
}

// With the client's end of the output closed every reply fails to go out.
// The failure ends the loop after "OK" replies and after "ERR" for a path the
// rules let through; after anything else the loop goes on, which a create
// sent last shows.
TEST(Loop, WhichFailedRepliesEndTheLoop) {
  const struct {
    const char* name;
    std::string request;
    bool goes_on;
  } cases[] = {
      {"write answered OK 0", "W\tfirst\t-1\t1\nx", true},
      {"write answered ERR", "W\tprobe\t-1\t1\nx", true},
      {"write to a refused path", "W\t.git\t-1\t1\nx", true},
      {"unrecognised command", "X\t\n", true},
      {"asset request in normal mode", "A\tprobe\t0\n", true},
      {"read of a refused path", "R\t.ssh/id\n", true},
      {"listing of a refused path", "L\ta/../b\n", true},
      {"read that fails to open", "R\tmissing\n", false},
      {"listing that fails to open", "L\tmissing\n", false},
      {"read answered OK", "R\tprobe\n", false},
      {"listing answered OK", "L\t\n", false},
  };
  for (const auto& c : cases) {
    temp_tree tree;
    tree.write("probe", "P");
    broker_process broker({tree.root()});
    ASSERT_TRUE(broker.ready()) << c.name;
    broker.close_output();
    broker.send(c.request + broker_test::create_request("after", "A"));
    EXPECT_EQ(broker.finish(), 0) << c.name;
    EXPECT_EQ(tree.exists("after"), c.goes_on) << c.name;
  }
}

TEST(Loop, AClientThatStopsReadingEndsTheBrokerNormally) {
  temp_tree tree;
  tree.write("f", std::string(1000, 'x'));
  broker_process broker({tree.root()});
  ASSERT_TRUE(broker.ready());
  broker.close_output();
  broker.send("R\tf\nR\tf\n");
  EXPECT_EQ(broker.finish(), 0) << "not killed by SIGPIPE";
}

// The broker's output may be a non-blocking pipe (one it shares with other
// processes): a full pipe then turns writes away for a while, which must
// neither cut a reply short nor lose one whose failure the loop would ignore.
TEST(Loop, ANonBlockingOutputStillGetsEveryReplyWhole) {
  temp_tree tree;
  const std::string big(20000, 'b');
  tree.write("big", big);
  tree.write("probe", "P");
  std::string refusals;
  std::vector<reply> refused;
  for (int i = 0; i < 2000; i++) {
    refusals += "X\t\n";
    refused.push_back(err());
  }
  refused.push_back(ok("P"));
  const struct {
    const char* name;
    std::string input;
    std::vector<reply> expected;
  } cases[] = {
      {"a reply larger than the pipe", "R\tbig\nR\tprobe\n", {ok(big), ok("P")}},
      {"replies whose write failure is ignored", refusals + "R\tprobe\n", refused},
  };
  for (const auto& c : cases) {
    broker_process broker({tree.root()}, {.nonblocking_output = true, .output_pipe_size = 4096});
    ASSERT_TRUE(broker.ready()) << c.name;
    broker.send(c.input);
    // From here on the broker's next write finds the pipe full.
    broker.wait_until_output_full();
    run_result result = drive(broker, "");
    EXPECT_EQ(result.replies.size(), c.expected.size()) << c.name;
    EXPECT_TRUE(result.replies == c.expected) << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.rest.size(), 0u) << c.name << ": a cut reply";
  }
}

// Likewise standard input: a non-blocking pipe that has nothing for now is
// not the end of input, neither between requests nor inside a line or a
// payload.
TEST(Loop, ANonBlockingInputWaitsForTheRestOfARequest) {
  const struct {
    const char* name;
    std::string first;
    std::string rest;
    std::vector<reply> expected;
  } cases[] = {
      {"nothing sent yet", "", "R\tprobe\n", {ok("P")}},
      {"half a request line", "R\tpro", "be\n", {ok("P")}},
      {"half a payload",
       "W\tnew\t-1\t4\nab",
       "cd" + broker_test::read_request("new"),
       {ok(), ok("abcd")}},
  };
  for (const auto& c : cases) {
    temp_tree tree;
    tree.write("probe", "P");
    broker_process broker({tree.root()}, {.nonblocking_input = true});
    ASSERT_TRUE(broker.ready()) << c.name;
    broker.send(c.first);
    // From here on the broker's next read finds the pipe empty.
    broker.wait_until_input_drained();
    run_result result = drive(broker, c.rest);
    EXPECT_EQ(result.replies, c.expected) << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
  }
}

// In asset mode every reply that cannot be written ends the loop, whatever
// it was: the broker then ends without waiting for more input, where in
// normal mode an unrecognised command leaves it waiting.
TEST(Loop, InAssetModeEveryFailedReplyEndsTheLoop) {
  const struct {
    const char* name;
    bool asset;
    std::string request;
    bool goes_on;
  } cases[] = {
      {"unrecognised command, normal mode", false, "X\t\n", true},
      {"unrecognised command", true, "X\t\n", false},
      {"read in asset mode", true, "R\tf\n", false},
      {"refused asset path", true, "A\t../f\t0\n", false},
      {"asset file that fails", true, "A\tmissing\t0\n", false},
      {"chunk answered OK", true, "A\tf\t0\n", false},
  };
  for (const auto& c : cases) {
    temp_tree tree;
    tree.write("f", std::string(300000, 'f'));
    std::vector<std::string> arguments{tree.root()};
    if (c.asset) {
      arguments.push_back("--asset-readonly");
    }
    broker_process broker(arguments);
    ASSERT_TRUE(broker.ready()) << c.name;
    broker.close_output();
    broker.send(c.request);
    broker.wait_until_input_drained();
    char state = broker_test::process_state(broker.pid());
    if (c.goes_on) {
      EXPECT_EQ(state, 'S') << c.name;
    } else {
      // It ends by itself, its input still open; on a busy machine that can
      // take a while, so it is looked at until it has ended (a zombie, as
      // no one has reaped it yet), within a hang guard.
      for (int waited = 0; waited < 3000 && state != 'Z' && state != 0; waited++) {
        usleep(10000);
        state = broker_test::process_state(broker.pid());
      }
      EXPECT_TRUE(state == 'Z' || state == 0) << c.name << ": state " << state;
    }
    EXPECT_EQ(broker.finish(), 0) << c.name;
  }
}

}  // namespace
