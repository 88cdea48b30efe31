// The real program on a damaged copy of the speech model: one model file
// emptied or cut to half its length, put in place of the installed one by a
// bind mount in a mount namespace of this test's own. A model the decoder
// cannot load is reported in both modes, never ended on silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"
#include "platform/pocketsphinx_speech.hpp"

namespace tavrin::test {
namespace {

constexpr std::chrono::seconds kHangBound{120};  // a healthy run takes about a second
const std::string kNotLoaded =
    "speech setup failed: the US English speech model could not be loaded; reinstall the Debian "
    "package pocketsphinx-en-us";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A damaged copy of one model file, bound over the installed file until
// the end of the test; the namespace takes the mount away with the test.
class DamagedFile {
 public:
  DamagedFile(const std::string& relative, bool emptied)
      : target_(std::string(platform::kPocketSphinxModelDir) + "/" + relative) {
    if (geteuid() != 0) {
      why_ = "a bind mount needs root";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      why_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    char path[] = "/tmp/tavrin-damaged-model-XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
      why_ = std::strerror(errno);
      return;
    }
    copy_ = path;
    const std::string original = readFile(target_);
    const std::string kept = emptied ? std::string() : original.substr(0, original.size() / 2);
    const bool written = !original.empty() &&
                         write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    close(fd);
    if (!written) {
      why_ = "no damaged copy of " + target_;
      return;
    }
    if (mount(copy_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = "bind mount over " + target_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~DamagedFile() {
    if (mounted_)
      umount2(target_.c_str(), MNT_DETACH);
    if (!copy_.empty())
      unlink(copy_.c_str());
  }
  DamagedFile(const DamagedFile&) = delete;
  DamagedFile& operator=(const DamagedFile&) = delete;

  bool active() const { return mounted_; }
  const std::string& whyNot() const { return why_; }

 private:
  std::string target_;
  std::string copy_;
  std::string why_;
  bool mounted_ = false;
};

struct DamageCase {
  std::string name;
  std::string file;  // relative to the model folder
  bool emptied;      // else cut to half
  bool loads;        // the decoder still takes it
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// What the decoder makes of each damaged file: most end it (exit, crash
// or refusal); a halved feature description or dictionary still loads and
// recognises worse.
std::vector<DamageCase> damageCases() {
  struct File {
    const char* name;
    const char* path;
    bool halfLoads;
  };
  const File files[] = {{"Mdef", "en-us/mdef", false},
                        {"Means", "en-us/means", false},
                        {"Variances", "en-us/variances", false},
                        {"TransitionMatrices", "en-us/transition_matrices", false},
                        {"FeatParams", "en-us/feat.params", true},
                        {"Sendump", "en-us/sendump", false},
                        {"LanguageModel", "en-us.lm.bin", false},
                        {"Dictionary", "cmudict-en-us.dict", true}};
  std::vector<DamageCase> cases;
  for (const File& f : files) {
    cases.push_back({std::string(f.name) + "Emptied", f.path, true, false});
    cases.push_back({std::string(f.name) + "Halved", f.path, false, f.halfLoads});
  }
  return cases;
}

ChildResult runProgram(const std::vector<std::string>& arguments, const std::string& input) {
  ChildOptions options;
  options.path = variable("TAVRIN_DICTATE");
  options.argv = {options.path};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.ownProcessGroup = true;
  Child child(options);
  child.write(input);
  return child.finishWithin(kHangBound);
}

class DamagedModel : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedModel, IsReportedInDictation) {
  const DamageCase& c = GetParam();
  const DamagedFile damaged(c.file, c.emptied);
  if (!damaged.active())
    GTEST_SKIP() << damaged.whyNot();
  const ChildResult result = runProgram({}, readFile(variable("TAVRIN_TEST_SPEECH_SAMPLE")));
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.errors, "");
  const Stream stream = summarize(result);
  if (c.loads) {
    expectCleanEnding(result, stream);
    return;
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.unterminated, "");
  EXPECT_EQ(result.lines.size(), 1U);
  EXPECT_EQ(stream.errors, std::vector<std::string>{kNotLoaded});
}

TEST_P(DamagedModel, IsRestrictedInAuthorization) {
  const DamageCase& c = GetParam();
  const DamagedFile damaged(c.file, c.emptied);
  if (!damaged.active())
    GTEST_SKIP() << damaged.whyNot();
  const ChildResult result = runProgram({"--request-authorization"}, "");
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.unterminated, "");
  ASSERT_EQ(result.lines.size(), 1U);
  EXPECT_EQ(result.lines[0].text, c.loads ? R"({"speechRecognition":"authorized"})"
                                          : R"({"speechRecognition":"restricted"})");
  EXPECT_EQ(result.status, c.loads ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Model, DamagedModel, testing::ValuesIn(damageCases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavrin::test
