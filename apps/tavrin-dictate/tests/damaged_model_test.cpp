// The real program on a damaged copy of the speech model: one model file
// emptied, cut to half its length, changed in one byte or made a pipe that
// no one writes, put in place of the installed one by a bind mount in a
// mount namespace of this test's own, or a folder (that of the model of
// coding dictation, or dpkg's records) hidden under an empty one. Debian's
// record of the model's files is damaged the same ways. A model the
// decoder cannot load, or that is not as Debian installed it, is reported
// in both modes, never ended on silently, never waited on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "events.hpp"
#include "mount_namespace.hpp"
#include "platform/package_record.hpp"
#include "platform/pocketsphinx_speech.hpp"

namespace tavrin::test {
namespace {

// A healthy run takes about half a second; one that waits on a pipe never
// ends by itself.
constexpr std::chrono::seconds kHangBound{120};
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

enum class Damage { emptied, halved, byteChanged, endless, missing };

// The model of coding dictation beside the program under test.
std::string codeModelDir() {
  return platform::codeModelDirFor(variable("TAVRIN_DICTATE"));
}

// A file of Debian's model (a relative path), of the model of coding
// dictation ("code/" and its name) or of dpkg's records ("record/" and its
// name).
std::string modelFile(const std::string& name) {
  if (name.rfind("code/", 0) == 0)
    return codeModelDir() + name.substr(4);
  if (name.rfind("record/", 0) == 0)
    return std::string(platform::kDpkgInfoDir) + name.substr(6);
  return std::string(platform::kPocketSphinxModelDir) + "/" + name;
}

// A damaged copy of one model file, bound over the installed file until
// the end of the test; the namespace takes the mount away with the test.
// An endless file is a pipe that no one writes: opening it never returns.
// A missing one is a folder hidden under an empty folder. Only a missing
// privilege, or a kernel without mount namespaces, leaves it undone for a
// reason to skip on; any other step that fails is the test's failure.
class DamagedFile {
 public:
  DamagedFile(const std::string& name, Damage damage) : target_(modelFile(name)) {
    if (geteuid() != 0) {
      skip_ = "a bind mount needs root";
      return;
    }
    bool ownMount = true;
    failure_ = test::mountsStayHere(&ownMount);
    if (!failure_.empty())
      return;
    if (unshare(CLONE_NEWNS) != 0) {
      const int error = errno;
      if (error == EPERM)
        skip_ = "a mount namespace of our own needs CAP_SYS_ADMIN";
      else if (error == ENOSPC)
        skip_ = "no mount namespace may be made here (user.max_mnt_namespaces)";
      else
        failure_ = std::string("no mount namespace of our own: ") + std::strerror(error);
      return;
    }
    if (ownMount && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure_ = std::string("mounts of our namespace made private: ") + std::strerror(errno);
      return;
    }
    if (!makeCopy(damage)) {
      failure_ = "no damaged copy of " + target_;
      return;
    }
    if (mount(copy_.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure_ = "bind mount over " + target_ + ": " + std::strerror(errno);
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
  // Why it was not made for want of a privilege or of the kernel's support.
  const std::string& skipReason() const { return skip_; }
  // Why it was not made otherwise: a wrong path, a failed copy or mount.
  const std::string& failure() const { return failure_; }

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
    std::string kept;
    if (damage == Damage::halved)
      kept = original.substr(0, original.size() / 2);
    if (damage == Damage::byteChanged) {
      kept = original;
      kept[kept.size() / 2] ^= 0x01;  // same length, one bit else
    }
    const bool written = !original.empty() &&
                         write(fd, kept.data(), kept.size()) == static_cast<ssize_t>(kept.size());
    close(fd);
    return written;
  }

  std::string target_;
  std::string copy_;
  std::string skip_;
  std::string failure_;
  bool mounted_ = false;
};

struct DamageCase {
  std::string name;
  std::string file;  // see modelFile
  Damage damage;
  bool ours;  // reported as the program's own model
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// Every file of Debian's model that the decoder reads, and its record,
// emptied and halved; the decoder itself ends its process on most of them,
// loads a halved feature description and recognises worse, and takes a
// changed byte or a changed record without a sign. The files it reads
// first and last changed in one byte, and made endless. Debian's
// dictionary is only read by the build, into ours; ours cut short loses
// the vocabulary at its end, which the load finds missing.
std::vector<DamageCase> damageCases() {
  struct File {
    const char* name;
    const char* path;
    bool ours;
  };
  const File files[] = {{"Mdef", "en-us/mdef", false},
                        {"Means", "en-us/means", false},
                        {"Variances", "en-us/variances", false},
                        {"TransitionMatrices", "en-us/transition_matrices", false},
                        {"FeatParams", "en-us/feat.params", false},
                        {"Sendump", "en-us/sendump", false},
                        {"Noisedict", "en-us/noisedict", false},
                        {"LanguageModel", "en-us.lm.bin", false},
                        {"Record", "record/pocketsphinx-en-us.md5sums", false},
                        {"CodeDictionary", "code/dictionary.dict", true},
                        {"CodeLanguageModel", "code/code.lm.bin", true},
                        {"WrittenForms", "code/written-forms.tsv", true}};
  std::vector<DamageCase> cases;
  for (const File& f : files) {
    cases.push_back({std::string(f.name) + "Emptied", f.path, Damage::emptied, f.ours});
    cases.push_back({std::string(f.name) + "Halved", f.path, Damage::halved, f.ours});
  }
  for (const File& f : {files[1], files[7]})
    cases.push_back({std::string(f.name) + "ByteChanged", f.path, Damage::byteChanged, false});
  for (const File& f : {files[0], files[6], files[7], files[8]})
    cases.push_back({std::string(f.name) + "Endless", f.path, Damage::endless, false});
  cases.push_back({"RecordMissing", "record/", Damage::missing, false});
  cases.push_back({"CodeModelMissing", "code/", Damage::missing, true});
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
  if (!damaged.skipReason().empty())
    GTEST_SKIP() << damaged.skipReason();
  ASSERT_TRUE(damaged.active()) << damaged.failure();
  // A second of speech: less than a pipe holds, so that writing it never
  // waits for a program that hangs in set-up.
  const ChildResult result =
      runProgram({}, readFile(variable("TAVRIN_TEST_SPEECH_SAMPLE")).substr(0, 32000));
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.errors, "");
  const Stream stream = summarize(result);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.unterminated, "");
  EXPECT_EQ(result.lines.size(), 1U);
  EXPECT_EQ(stream.errors, std::vector<std::string>{c.ours ? kCodeNotLoaded : kNotLoaded});
}

TEST_P(DamagedModel, IsRestrictedInAuthorization) {
  const DamageCase& c = GetParam();
  const DamagedFile damaged(c.file, c.damage);
  if (!damaged.skipReason().empty())
    GTEST_SKIP() << damaged.skipReason();
  ASSERT_TRUE(damaged.active()) << damaged.failure();
  const ChildResult result = runProgram({"--request-authorization"}, "");
  EXPECT_FALSE(result.hung);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.unterminated, "");
  ASSERT_EQ(result.lines.size(), 1U);
  EXPECT_EQ(result.lines[0].text, R"({"speechRecognition":"restricted"})");
  EXPECT_EQ(result.status, 1);
}

INSTANTIATE_TEST_SUITE_P(Model, DamagedModel, testing::ValuesIn(damageCases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tavrin::test
