// The power-cut tests' check, on host folders: trees that a cut may leave
// pass, and trees made wrong on purpose, one for each thing the check looks
// at, fail with their own message. Each check runs in a child (it exits on
// the first fault it cannot go on past), with its report on stderr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "power_check.hpp"

namespace {

namespace fs = std::filesystem;

const std::string broker_program = TAVRIN_FILE_BROKER_PROGRAM;

// The tree before the workload: four directories (d3 inside d0) and small
// files, all under the bound of the small-bound broker below but one.
const char* const base_journal =
    "DIR 0 d0\n"
    "DIR 1 d1\n"
    "DIR 2 d2\n"
    "DIR 3 d3\n"
    "FILE -1 f0 37 1\n"
    "FILE 0 f1 37 2\n"
    "FILE 1 f2 0 3\n"
    "FILE 3 f3 12 4\n"
    "BROKER 100\n"
    "RUN\n";

void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  ASSERT_TRUE(out) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/power-check-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    work = pattern;
    tree = work + "/tree";
  }
  void TearDown() override { fs::remove_all(work); }

  // Lays out the tree that the journal's acknowledged requests made, with
  // the request in flight done or not, as the broker leaves files: 0600.
  power::journal lay_out(const std::string& requests, bool in_flight_done) {
    power::journal j = power::parse_journal(std::string(base_journal) + requests);
    power::tree_model model = j.base;
    for (const power::request& r : j.acknowledged) {
      power::apply(model, r);
    }
    if (j.pending && in_flight_done) {
      power::apply(model, *j.pending);
    }
    fs::create_directories(tree);
    for (int slot = 0; slot < power::slot_count; ++slot) {
      fs::create_directories(tree + "/" + model.directory(slot));
    }
    for (const auto& [key, state] : model.files) {
      write_file(tree + "/" + model.path(key), power::content(state.tag, state.size));
    }
    return j;
  }

  // A broker program that runs the real one with its own arguments.
  std::string wrapper(const std::string& body) {
    std::string path = work + "/broker.sh";
    write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  static void check_in_child(const std::string& program, const std::string& root,
                             const power::journal& j) {
    power::report_fd = 2;
    power::check(program, root, j);
    std::exit(0);
  }

 public:
  std::string work;
  std::string tree;
};

std::string leftover(unsigned sequence) {
  return ".tavrin-write-100-" + std::to_string(sequence);
}

// What a cut may leave: every acknowledged request there, the one in flight
// done or not, its temporary file beside it or not.
TEST_F(Check, TreesACutMayLeavePass) {
  struct passing {
    const char* name;
    const char* requests;
    bool in_flight_done;
    std::function<void(const std::string& tree)> extra;
  } cases[] = {
      {"every kind acknowledged",
       "REQ 1 create 2 f9 37 10 1\nACK 1\nREQ 2 replace 0 f1 0 11 2\nACK 2\n"
       "REQ 3 delete 1 f2\nACK 3\nREQ 4 move 0 e0\nACK 4\n",
       false,
       {}},
      {"a replace in flight, not done, its temporary file left", "REQ 1 replace -1 f0 12 10 1\n",
       false,
       [](const std::string& t) { write_file(t + "/" + leftover(1), power::content(10, 12)); }},
      {"a replace in flight, done", "REQ 1 replace -1 f0 12 10 1\n", true, {}},
      {"a create in flight, linked, its temporary name not yet gone", "REQ 1 create 2 f9 37 10 1\n",
       true,
       [](const std::string& t) {
         ASSERT_EQ(link((t + "/d2/f9").c_str(), (t + "/d2/" + leftover(1)).c_str()), 0);
       }},
      {"a delete in flight, done", "REQ 1 delete 3 f3\n", true, {}},
      {"a move in flight, not done", "REQ 1 move 3 e3\n", false, {}},
      {"a move in flight, done", "REQ 1 move 3 e3\n", true, {}},
  };
  for (const passing& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    power::journal j = lay_out(c.requests, c.in_flight_done);
    if (c.extra) {
      c.extra(tree);
    }
    EXPECT_EXIT(check_in_child(broker_program, tree, j), ::testing::ExitedWithCode(0), "CHECK ok")
        << c.name;
  }
}

// One tree made wrong for each check; each must fail with its message.
TEST_F(Check, TreesMadeWrongFail) {
  struct failing {
    const char* name;
    const char* requests;
    bool in_flight_done;
    std::function<void(Check& self)> spoil;
    const char* message;  // a regular expression
  } cases[] = {
      {"an acknowledged file missing", "REQ 1 create 2 f9 37 10 1\nACK 1\n", false,
       [](Check& s) { fs::remove(s.tree + "/d2/f9"); },
       "FAIL .*/d2/f9 is missing: it held 37 bytes of tag 10 \\(acknowledged create 1\\)"},
      {"wrong content", "REQ 1 replace 0 f1 37 10 1\nACK 1\n", false,
       [](Check& s) { write_file(s.tree + "/d0/f1", power::content(2, 37)); },
       "FAIL .*/d0/f1: 37 bytes, not 37 bytes of tag 10 \\(acknowledged replace 1\\)"},
      {"an acknowledged delete undone", "REQ 1 delete 0 f1\nACK 1\n", false,
       [](Check& s) { write_file(s.tree + "/d0/f1", power::content(2, 37)); },
       "FAIL a name that should not be there: .*/d0/f1 \\(acknowledged delete 1\\)"},
      {"a directory moved in flight under both names", "REQ 1 move 1 e1\n", true,
       [](Check& s) { fs::create_directory(s.tree + "/d1"); },
       "FAIL directory slot 1: both d1 and e1"},
      {"a directory moved in flight under neither name", "REQ 1 move 1 e1\n", true,
       [](Check& s) { fs::rename(s.tree + "/e1", s.work + "/away"); },
       "FAIL directory slot 1: neither d1 nor e1"},
      {"the temporary file of the request in flight not 0600", "REQ 1 create 2 f9 37 10 1\n", false,
       [](Check& s) { write_file(s.tree + "/d2/" + leftover(1), "", 0644); },
       "FAIL the temporary file .*/d2/\\.tavrin-write-100-1 has mode 100644"},
      {"the temporary file of the request in flight with a second link",
       "REQ 1 replace 0 f1 37 10 1\n", false,
       [](Check& s) {
         write_file(s.tree + "/d0/" + leftover(1), power::content(10, 37));
         ASSERT_EQ(link((s.tree + "/d0/" + leftover(1)).c_str(), (s.work + "/second").c_str()), 0);
       },
       "FAIL a temporary file with 2 links: .*/d0/\\.tavrin-write-100-1"},
      {"a file of mode 0644", "", false,
       [](Check& s) { ASSERT_EQ(chmod((s.tree + "/d0/f1").c_str(), 0644), 0); },
       "FAIL .*/d0/f1 is not a regular file of mode 0600"},
      {"a symbolic link where a file was", "", false,
       [](Check& s) {
         fs::remove(s.tree + "/d0/f1");
         fs::create_symlink("../f0", s.tree + "/d0/f1");
       },
       "FAIL .*/d0/f1 is not a regular file of mode 0600"},
      {"a directory where a file was", "", false,
       [](Check& s) {
         fs::remove(s.tree + "/d0/f1");
         fs::create_directory(s.tree + "/d0/f1");
       },
       "FAIL .*/d0/f1 is not a regular file of mode 0600"},
      {"an unknown name", "REQ 1 create 2 f9 37 10 1\nACK 1\n", false,
       [](Check& s) { write_file(s.tree + "/d2/stray", ""); },
       "FAIL a name that should not be there: .*/d2/stray"},
      {"a temporary file of no request", "REQ 1 replace 0 f1 37 10 1\nACK 1\n", false,
       [](Check& s) { write_file(s.tree + "/d0/" + leftover(2), power::content(10, 37)); },
       "FAIL a temporary file that no request in flight made: .*/d0/\\.tavrin-write-100-2\n"},
      // The temporary name of an acknowledged replace: with the replace
      // undone, the broker's fault (its rename was never durable); with the
      // replace in place, the file system's (it brought back a removed name).
      {"an acknowledged replace undone, its temporary file there",
       "REQ 1 replace 0 f1 37 10 1\nACK 1\n", false,
       [](Check& s) {
         write_file(s.tree + "/d0/" + leftover(1), power::content(10, 37));
         write_file(s.tree + "/d0/f1", power::content(2, 37));
       },
       "FAIL a temporary file that no request in flight made: .*/d0/\\.tavrin-write-100-1 "
       "\\(acknowledged replace 1\\)"},
      {"an acknowledged replace in place, its temporary name back",
       "REQ 1 replace 0 f1 37 10 1\nACK 1\nREQ 2 delete 1 f2\n", false,
       [](Check& s) { write_file(s.tree + "/d0/" + leftover(1), power::content(10, 37)); },
       "FAIL the file system brought back the temporary name .*/d0/\\.tavrin-write-100-1 "
       "\\(acknowledged replace 1\\), in flight: delete 2: every acknowledged request is in "
       "place"},
      {"a missing directory", "", false, [](Check& s) { fs::remove_all(s.tree + "/d0/d3"); },
       "FAIL directory .*/d0/d3 is missing"},
      {"the boot before failed", "FAIL something\n", false, [](Check&) {},
       "FAIL the boot before reported a failure"},
  };
  for (const failing& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree);
    power::journal j = lay_out(c.requests, c.in_flight_done);
    c.spoil(*this);
    EXPECT_EXIT(check_in_child(broker_program, tree, j), ::testing::ExitedWithCode(1), c.message)
        << c.name;
  }
}

// The checks through the broker need a broker that serves the tree wrongly:
// the tree on disk is right in both.
TEST_F(Check, ABrokerThatServesTheTreeWronglyFails) {
  // A bound of 20 bytes: the broker's listings leave out the 37-byte files.
  {
    power::journal j = lay_out("", false);
    std::string program = wrapper("exec '" + broker_program + "' \"$1\" 20");
    EXPECT_EXIT(check_in_child(program, tree, j), ::testing::ExitedWithCode(1),
                "FAIL the broker's listing of \"\" differs from the tree");
  }
  // Every temporary name it would take is already a symbolic link (which no
  // listing shows): its write beside the leftover fails.
  {
    fs::remove_all(tree);
    power::journal j = lay_out("REQ 1 replace -1 f0 12 10 1\n", false);
    write_file(tree + "/" + leftover(1), power::content(10, 12));
    std::string program = wrapper(
        "i=1; while [ $i -le 64 ]; do ln -s nowhere \"$1/.tavrin-write-$$-$i\"; i=$((i + 1)); "
        "done\nexec '" +
        broker_program + "' \"$1\" \"$2\"");
    EXPECT_EXIT(check_in_child(program, tree, j), ::testing::ExitedWithCode(1),
                "FAIL a write beside the leftover \\.tavrin-write-100-1 failed");
  }
}

}  // namespace
