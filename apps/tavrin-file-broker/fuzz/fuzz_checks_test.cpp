// The fuzz targets' checks in the plain build: the path model against the
// real rules on a fixed table and on a bounded set of generated strings, and
// the command-loop harness over every seed input.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_harness.hpp"
#include "path_model.hpp"
#include "paths.hpp"

namespace {

using namespace std::string_literals;

// One input with the four answers it must get. The tests hand text to the broker's rules through
// c_str(), so a row must not contain a zero byte: the rule would judge a shorter string than the
// model does.
struct path_case {
  std::string text;
  bool refused_name;
  bool valid;           // empty not allowed
  bool valid_or_empty;  // empty allowed
  bool valid_for_assets;
};

// Adds two bytes a round while below 4093, so the last round goes from 4092 to 4094 and the final
// "a" makes 4095. One-byte components keep the total length the one limit in play; the table adds
// another byte to show 4096 refused.
const std::string long_valid_path = [] {
  std::string path;
  while (path.size() < 4093) {
    path += "a/";
  }
  return path + "a";  // 4095 bytes
}();

// Rows come mostly in near pairs that pin a boundary: ".git" is refused where ".gitignore" passes,
// 0x1f is refused where 0x7f passes. A slash fails the name check, so "a/b" is refused as a name
// yet valid as a path. Protected names such as ".env" are still valid for assets, while
// backslashes and control bytes are not.
const std::vector<path_case> path_cases = {
    {"", true, false, true, false},
    {".", true, false, false, false},
    {"..", true, false, false, false},
    {"...", false, true, true, true},
    {".a", false, true, true, true},
    {".git", true, false, false, true},
    {".GIT", true, false, false, true},
    {".Codex", true, false, false, true},
    {".claude", true, false, false, true},
    {".SSH", true, false, false, true},
    {".aws", true, false, false, true},
    {".Kube", true, false, false, true},
    {".config", true, false, false, true},
    {".tavrin", true, false, false, true},
    {".npmrc", true, false, false, true},
    {".NETRC", true, false, false, true},
    {"AUTH.JSON", true, false, false, true},
    {"Credentials", true, false, false, true},
    {".env", true, false, false, true},
    {".ENV.local", true, false, false, true},
    {".envrc", true, false, false, true},
    {".environment", true, false, false, true},
    {"server.pem", true, false, false, true},
    {"ID.KEY", true, false, false, true},
    {".pem", true, false, false, true},
    {".key", true, false, false, true},
    {"a:b", true, false, false, true},
    {"a\\b", true, false, false, false},
    {"a\tb", true, false, false, false},
    {"a\nb", true, false, false, false},
    {"a\x1f", true, false, false, false},
    {".gitignore", false, true, true, true},
    {".github", false, true, true, true},
    {"x.git", false, true, true, true},
    {".configs", false, true, true, true},
    {".config.bak", false, true, true, true},
    {"config", false, true, true, true},
    {".codexrc", false, true, true, true},
    {"auth.json5", false, true, true, true},
    {"credentials.json", false, true, true, true},
    {"env", false, true, true, true},
    {"x.env", false, true, true, true},
    {"a.keys", false, true, true, true},
    {"pem", false, true, true, true},
    {"key", false, true, true, true},
    {"a\x7f", false, true, true, true},
    {"caf\xc3\xa9", false, true, true, true},
    {"\xff\x80", false, true, true, true},
    {"a/b", true, true, true, true},
    {"a//b", true, false, false, false},
    {"/a", true, false, false, false},
    {"a/", true, false, false, false},
    {"a/./b", true, false, false, false},
    {"a/../b", true, false, false, false},
    {"a/.git/b", true, false, false, true},
    {".config/x", true, false, false, true},
    {"x.pem/y", true, false, false, true},
    {"a/b:c", true, false, false, true},
    {"a/b\\c", true, false, false, false},
    {long_valid_path, true, true, true, true},
    {long_valid_path + "a", true, false, false, false},
    {std::string(4095, 'n'), false, true, true, true},
    {std::string(4096, 'n'), true, false, false, false},
};

// Model and rules are both held to the table instead of to each other, so a mistake they share
// still fails here.
TEST(PathModel, TableAgreesWithModelAndRules) {
  for (const path_case& c : path_cases) {
    // The long rows are cut to 40 bytes in the trace; the size tells 4095 from 4096.
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(broker_fuzz::model_private_name(c.text), c.refused_name);
    EXPECT_EQ(broker_fuzz::model_valid_path(c.text, false), c.valid);
    EXPECT_EQ(broker_fuzz::model_valid_path(c.text, true), c.valid_or_empty);
    EXPECT_EQ(broker_fuzz::model_valid_asset_path(c.text), c.valid_for_assets);
    EXPECT_EQ(broker::private_name(c.text.c_str()), c.refused_name);
    EXPECT_EQ(broker::valid_path(c.text.c_str(), false), c.valid);
    EXPECT_EQ(broker::valid_path(c.text.c_str(), true), c.valid_or_empty);
    EXPECT_EQ(broker::valid_asset_path(c.text.c_str()), c.valid_for_assets);
  }
}

// Strings made of the pieces the rules care about, from a fixed seed so a
// failure repeats.
TEST(PathModel, AgreesWithRulesOnGeneratedStrings) {
  // The s suffix keeps the zero byte as a one-byte string; as a plain literal it would become an
  // empty piece.
  const std::vector<std::string> pieces = {
      "a",    ".",     "/",       ".git", ".GiT", ".env", ".pem", ".KEY",        ":",
      "\\",   "\t",    "\x7f",    "\xff", "..",   "x",    "\0"s,  "credentials", "Auth.Json",
      ".ssh", ".Kube", ".tavrin", "key",  "pem",  " ",    "\x1f", "\x20"};
  // The engine's numbers are fixed by the standard but those of the distributions are not, so a
  // failing round repeats with the same standard library.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  // Both ends are included, so the empty string comes up too. Eight pieces of at most 11 bytes
  // give 88 bytes at most, which leaves the length limit to the table.
  std::uniform_int_distribution<int> count(0, 8);
  for (int round = 0; round < 50000; round++) {
    std::string text;
    for (int n = count(random); n > 0; n--) {
      text += pieces[piece(random)];
    }
    std::string_view rule = broker_fuzz::first_disagreement(text);
    ASSERT_TRUE(rule.empty()) << rule << " on round " << round;
  }
}

// Sorted because readdir promises no order. An unreadable directory records a failure and yields
// an empty list, on which the callers' ASSERT_FALSE then stops. Skipping names with a leading dot
// also drops "." and "..".
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    ADD_FAILURE() << "cannot open " << dir;
    return names;
  }
  while (struct dirent* entry = readdir(stream)) {
    if (entry->d_name[0] != '.') {
      names.push_back(dir + "/" + entry->d_name);
    }
  }
  closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// Stream buffer iterators keep blanks and line feeds, which a seed needs byte for byte. A file
// that cannot be opened reads as empty.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PathModel, AgreesWithRulesOnSeeds) {
  std::vector<std::string> seeds = files_in(FUZZ_SEEDS_DIR "/seeds-paths");
  ASSERT_FALSE(seeds.empty());
  for (const std::string& seed : seeds) {
    EXPECT_EQ(broker_fuzz::first_disagreement(contents(seed)), "") << seed;
  }
}

// One harness serves all the seeds: run() rebuilds the tree before it returns, so a seed does not
// see what an earlier one wrote. The emptiness check keeps a missing seed directory from passing
// as a test with nothing to do.
TEST(CommandLoop, EverySeedKeepsEveryProperty) {
  std::vector<std::string> seeds = files_in(FUZZ_SEEDS_DIR "/seeds-loop");
  ASSERT_FALSE(seeds.empty());
  broker_fuzz::loop_harness harness;
  for (const std::string& seed : seeds) {
    std::string input = contents(seed);
    std::vector<std::string> faults =
        harness.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    EXPECT_TRUE(faults.empty()) << seed << ": " << (faults.empty() ? "" : faults.front());
  }
}

}  // namespace
