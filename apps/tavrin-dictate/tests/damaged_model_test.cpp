// The real program on a damaged copy of the speech model: one model file
// emptied or cut to half its length, put in place of the installed one by a
// bind mount in a mount namespace of this test's own, or the folder of the
// model of coding dictation hidden under an empty one. A model the decoder
// cannot load is reported in both modes, never ended on silently.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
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
const std::string kCodeNotLoaded =
    "speech setup failed: the vocabulary of code could not be loaded; reinstall the Debian "
    "package tavrin-dictate";

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

enum class Damage { emptied, halved, endless, missing };

// The model of coding dictation beside the program under test.
std::string codeModelDir() {
  return platform::codeModelDirFor(variable("TAVRIN_DICTATE"));
}

// A file of Debian's model (a relative path) or of the model of coding
// dictation ("code/" and its name).
std::string modelFile(const std::string& name) {
  return name.rfind("code/", 0) == 0 ? codeModelDir() + name.substr(4)
                                     : std::string(platform::kPocketSphinxModelDir) + "/" + name;
}

// A damaged copy of one model file, bound over the installed file until
// the end of the test; the namespace takes the mount away with the test.
// An endless file is a pipe that no one writes: opening it never returns.
// A missing one is a folder hidden under an empty folder.
class DamagedFile {
 public:
  DamagedFile(const std::string& name, Damage damage) : target_(modelFile(name)) {
    if (geteuid() != 0) {
      why_ = "a bind mount needs root";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      why_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
      return;
    }
    if (!makeCopy(damage)) {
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
    if (!copy_.empty() && unlink(copy_.c_str()) != 0)
      rmdir(copy_.c_str());
  }
  DamagedFile(const DamagedFile&) = delete;
  DamagedFile& operator=(const DamagedFile&) = delete;

  bool active() const { return mounted_; }
  const std::string& whyNot() const { return why_; }

 private:
  bool makeCopy(Damage damage) {
    char path[] = "/tmp/tavrin-damaged-model-XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
      return false;
    copy_ = path;
    if (damage == Damage::endless || damage == Damage::missing) {
      close(fd);
      return unlink(path) == 0 &&
             (damage == Damage::endless ? mkfifo(path, 0600) : mkdir(path, 0700)) == 0;
    }
    const std::string original = readFile(target_);
    const std::string kept =
        damage == Damage::emptied ? std::string() : original.substr(0, original.size() / 2);
    const bool written = !original.empty() &&
                         write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    close(fd);
    return written;
  }

  std::string target_;
  std::string copy_;
  std::string why_;
  bool mounted_ = false;
};

struct DamageCase {
  std::string name;
  std::string file;  // see modelFile
  Damage damage;
  bool loads;  // the decoder still takes it
  bool ours;   // reported as the program's own model
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// What the decoder makes of each damaged file: most end it (exit, crash
// or refusal); a halved feature description still loads and recognises
// worse. Debian's dictionary is only read by the build, into ours; ours cut
// short loses the vocabulary at its end, which the load misses.
std::vector<DamageCase> damageCases() {
  struct File {
    const char* name;
    const char* path;
    bool halfLoads;
    bool ours;
  };
  const File files[] = {{"Mdef", "en-us/mdef", false, false},
                        {"Means", "en-us/means", false, false},
                        {"Variances", "en-us/variances", false, false},
                        {"TransitionMatrices", "en-us/transition_matrices", false, false},
                        {"FeatParams", "en-us/feat.params", true, false},
                        {"Sendump", "en-us/sendump", false, false},
                        {"LanguageModel", "en-us.lm.bin", false, false},
                        {"CodeDictionary", "code/dictionary.dict", false, true},
                        {"CodeLanguageModel", "code/code.lm.bin", false, true},
                        {"WrittenForms", "code/written-forms.tsv", false, true}};
  std::vector<DamageCase> cases;
  for (const File& f : files) {
    cases.push_back({std::string(f.name) + "Emptied", f.path, Damage::emptied, false, f.ours});
    cases.push_back({std::string(f.name) + "Halved", f.path, Damage::halved, f.halfLoads, f.ours});
  }
  cases.push_back({"CodeModelMissing", "code/", Damage::missing, false, true});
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
  const DamagedFile damaged(c.file, c.damage);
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
  EXPECT_EQ(stream.errors, std::vector<std::string>{c.ours ? kCodeNotLoaded : kNotLoaded});
}

TEST_P(DamagedModel, IsRestrictedInAuthorization) {
  const DamageCase& c = GetParam();
  const DamagedFile damaged(c.file, c.damage);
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

// The trial process of the worker, once it runs; -1 if none came.
pid_t trialOf(pid_t wrapper) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    for (pid_t worker : childrenOf(wrapper)) {
      for (pid_t child : childrenOf(worker)) {
        const std::vector<std::string> cmdline = procStrings(child, "cmdline");
        if (cmdline.size() > 1 && cmdline[1] == "--tavrin-model-trial")
          return child;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Waits, bounded, for an orphan that this process adopted as subreaper;
// true once it ended by SIGKILL.
bool reapedKilled(pid_t pid) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    int status = 0;
    const pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == pid)
      return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (reaped < 0)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A trial that hangs (here on a model file that never opens) holds set-up
// as a hanging load would. It ends with its worker, and set-up gives up on
// it after a while.
class HangingTrial : public testing::Test {
 protected:
  void SetUp() override {
    damaged_ = std::make_unique<DamagedFile>("en-us/noisedict", Damage::endless);
    if (!damaged_->active())
      GTEST_SKIP() << damaged_->whyNot();
    // A trial left behind comes to this process rather than vanish.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ChildOptions options;
    options.path = variable("TAVRIN_DICTATE");
    options.argv = {options.path};
    options.ownProcessGroup = true;
    child_ = std::make_unique<Child>(options);
    ASSERT_TRUE(child_->started());
    trial_ = trialOf(child_->pid());
    ASSERT_GT(trial_, 0) << "no trial came";
  }
  void TearDown() override {
    if (trial_ > 0 && !processGone(trial_))
      kill(trial_, SIGKILL);
  }

  std::unique_ptr<DamagedFile> damaged_;
  std::unique_ptr<Child> child_;
  pid_t trial_ = -1;
};

TEST_F(HangingTrial, EndsWithItsWorker) {
  const std::vector<pid_t> workers = childrenOf(child_->pid());
  ASSERT_EQ(workers.size(), 1U);
  ASSERT_EQ(kill(workers.front(), SIGKILL), 0);
  const ChildResult result = child_->finishWithin(kHangBound);
  EXPECT_EQ(result.status, 137);
  EXPECT_TRUE(result.lines.empty());
  EXPECT_TRUE(reapedKilled(trial_)) << "the trial outlived its worker";
}

// The model then does not load, and the worker has ended and collected the
// trial before it says so.
TEST_F(HangingTrial, CountsAsNotLoadingAfterAWhile) {
  const ChildResult result = child_->finishWithin(kHangBound);
  EXPECT_FALSE(result.hung) << "set-up waited for the trial without end";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(summarize(result).errors, std::vector<std::string>{kNotLoaded});
  EXPECT_TRUE(processGone(trial_)) << "the trial is still there";
  EXPECT_EQ(waitpid(trial_, nullptr, WNOHANG), -1) << "the trial was left to its reaper";
}

}  // namespace
}  // namespace tavrin::test
