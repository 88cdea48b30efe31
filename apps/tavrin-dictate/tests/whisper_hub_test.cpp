// The Whisper model as an installed asset: the installer against a model hub
// of our own (whisper_hub_server.py on 127.0.0.1) and a cache in a scratch
// folder; what it leaves after each failure; two installers at once; caches
// laid out by the hub's own tools; folders; the names and the environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sha1.h>
#include <sha2.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "mount_namespace.hpp"
#include "platform/whisper/hub.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin::platform::whisper;
using tavrin::test::Child;
using tavrin::test::ChildOptions;

// Runs the model installer, both through installModel and as a separate program, against a local
// server and a scratch cache, then inspects what is on disk and which requests were made.
// repositoryFiles gives the contents, FakeHub writes them out and serves them in a chosen mode,
// and expectCompleteSnapshot checks the installed result. etagOf and fakeCommit work out the names
// the server is expected to give, so they must change together with whisper_hub_server.py. A
// Listener takes the hub's place where no connection may be made. The repository name is also
// written out as a folder name in several places below, which must follow any change here.
const char* const kRepository = "tavrin-test/whisper-fake";

// An unset variable and an empty one look the same to the callers, some of which skip their test
// on an empty value.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// A file that cannot be opened gives an empty string, so comparing it with the expected content
// fails as an ordinary mismatch.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what was there, and the temporary stream closes the file before the function returns.
// One test relies on the replacing to damage a blob already written.
void spill(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Gives the digest as hexadecimal text, the form used for blob names and in the installer's
// messages.
std::string sha256(const std::string& data) {
  SHA2_CTX context;
  SHA256Init(&context);
  SHA256Update(&context, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  char hex[SHA256_DIGEST_STRING_LENGTH];
  // SHA256End fills `hex`, terminator included, and returns a pointer to it; the std::string
  // copies the digits before the array goes out of scope.
  return SHA256End(&context, hex);
}

// The id git gives a file's content: SHA-1 over a short header and then the data. For the 19 bytes
// of README.md the header is "blob 19" and a zero byte.
std::string gitBlobSha1(const std::string& data) {
  // The zero byte is made with std::string(1, '\0') because a "\0" literal added as a C string
  // would count as empty and change every digest.
  const std::string blob = "blob " + std::to_string(data.size()) + std::string(1, '\0') + data;
  SHA1_CTX context;
  SHA1Init(&context);
  SHA1Update(&context, reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
  char hex[SHA1_DIGEST_STRING_LENGTH];
  return SHA1End(&context, hex);
}

// The weights are named by their SHA-256 and the other files by their git blob id. The same value
// is the blob's file name in the cache and the start of its lock's name.
std::string etagOf(const std::string& name, const std::string& data) {
  return name.ends_with(".safetensors") ? sha256(data) : gitBlobSha1(data);
}

// A scratch folder, removed with everything in it.
class Scratch {
 public:
  // mkdtemp writes the chosen name into `pattern`, which is why this is a local array.
  Scratch() {
    char pattern[] = "/tmp/whisper-hub-XXXXXX";
    if (const char* made = mkdtemp(pattern))
      path_ = made;
  }
  // Uses the overload with an error code: an exception leaving a destructor would end the whole
  // test program.
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  // Pass a Scratch by reference: the destructor of a copy would remove the folder while the
  // original still uses it.
  fs::path path_;
};

// The fake repository: every file the engine reads, one it does not, and
// weights large enough to be cut in half.
std::map<std::string, std::string> repositoryFiles() {
  // The map keeps the names in byte order, with README.md first, and fakeCommit depends on that
  // order.
  std::map<std::string, std::string> files = {
      {"config.json", R"({"model_type": "whisper", "d_model": 8})"},
      {"generation_config.json", R"({"no_timestamps_token_id": 50362})"},
      {"preprocessor_config.json", R"({"feature_size": 80})"},
      {"vocab.json", R"({"a": 0, "b": 1})"},
      {"merges.txt", "#version: 0.2\na b\n"},
      {"added_tokens.json", R"({"<|endoftext|>": 50256})"},
      {"tokenizer.json", R"({"version": "1.0"})"},
      {"README.md", "not for the engine\n"},
  };
  // The fixed seed gives the same weights at each call. Tests may therefore call this function
  // more than once and still get the same etags and commit.
  std::mt19937 random(7);
  // 262144 bytes; the failure cases below quote this size, and its half, 131072, in the messages
  // they expect.
  std::string weights(256 * 1024, '\0');
  for (char& byte : weights)
    byte = static_cast<char>(random());
  files["model.safetensors"] = weights;
  return files;
}

// The commit the server gives its repository.
std::string fakeCommit(const std::map<std::string, std::string>& files) {
  // The etags of all files, README.md too, are joined in name order without separators and hashed
  // once, so a change to any file's content changes the commit.
  std::string etags;
  for (const auto& [name, data] : files)
    etags += etagOf(name, data);
  SHA1_CTX context;
  SHA1Init(&context);
  SHA1Update(&context, reinterpret_cast<const uint8_t*>(etags.data()), etags.size());
  char hex[SHA1_DIGEST_STRING_LENGTH];
  return SHA1End(&context, hex);
}

// whisper_hub_server.py serving `files` in `mode` until the object goes.
class FakeHub {
 public:
  // Puts the files on disk, starts the server on them and returns once it has printed its port, so
  // an endpoint taken after this can be used at once.
  FakeHub(const std::map<std::string, std::string>& files, const std::string& mode) {
    fs::create_directory(scratch_.path() / "repository");
    for (const auto& [name, data] : files)
      spill(scratch_.path() / "repository" / name, data);
    log_ = scratch_.path() / "requests.log";
    const std::string python = environment("TAVRIN_TEST_PYTHON");
    ChildOptions options;
    options.path = python;
    // The server reads its arguments by position: the folder to serve, the mode, and the log to
    // which it writes its requests.
    options.argv = {python, environment("TAVRIN_TEST_HUB_SERVER"),
                    (scratch_.path() / "repository").string(), mode, log_.string()};
    server_ = std::make_unique<Child>(options);
    // The first line of output is taken as the port, whatever it holds. If no line comes, port_
    // stays empty and listening() is false, which the tests assert before they go on.
    server_->waitForLine([this](const std::string& line) {
      port_ = line;
      return true;
    });
  }
  // Runs before the members are destroyed, so the server has been stopped by the time its folder
  // is removed.
  ~FakeHub() { stop(); }

  // May be called more than once: server_ is null after the first call, so the destructor does
  // nothing further when a test has already stopped the hub.
  void stop() {
    if (server_ && server_->started()) {
      kill(server_->pid(), SIGTERM);
      // Gives the server 20 seconds to end after SIGTERM.
      server_->finishWithin(std::chrono::seconds(20));
    }
    server_.reset();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + port_; }
  bool listening() const { return !port_.empty(); }
  // The requests so far, "METHOD PATH" each.
  std::vector<std::string> requests() const {
    // Reads the log anew at each call, so a test can poll it while the server runs. Before the log
    // exists the result is empty.
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  // Requests of `file` from the repository (not from its storage).
  int count(const std::string& method, const std::string& file) const {
    // The slash put before the name matters: without it a request for generation_config.json would
    // also count as one for config.json.
    int n = 0;
    for (const std::string& line : requests())
      if (line.starts_with(method + " ") && line.find("/resolve/") != std::string::npos &&
          line.ends_with("/" + file))
        ++n;
    return n;
  }

 private:
  // Declared first and so destroyed last, after the server that serves from this folder and logs
  // into it.
  Scratch scratch_;
  fs::path log_;
  std::string port_;
  std::unique_ptr<Child> server_;
};

// The revision is "main" unless given; passing a commit instead looks the model up without going
// through refs/main.
ModelSource fakeSource(const std::string& revision = "main") {
  ModelSource source;
  source.repository = kRepository;
  source.revision = revision;
  return source;
}

// Built by hand and not read from the process, so that a developer's own settings cannot change a
// result.
HubEnvironment testEnvironment(const fs::path& cache, const std::string& endpoint) {
  HubEnvironment env;
  env.cacheDir = cache.string();
  env.endpoint = endpoint;
  env.connectSeconds = 5;
  // Short, so that the case of a stalled download ends in seconds; the default that TheEnvironment
  // expects is 60.
  env.stallSeconds = 4;
  return env;
}

// This process's environment for an installer program on `cache` and `endpoint`.
std::vector<std::string> installerEnvironment(const fs::path& cache, const std::string& endpoint) {
  // HF_HUB_CACHE is set because it takes precedence over HF_HOME, which the inherited environment
  // may contain.
  auto env = tavrin::test::withVariable(tavrin::test::currentEnvironment(), "HF_HUB_CACHE",
                                        cache.string());
  env = tavrin::test::withVariable(env, "HF_ENDPOINT", endpoint);
  // Removes the variable, since an inherited HF_HUB_OFFLINE would keep the installer from
  // downloading.
  return tavrin::test::withVariable(env, "HF_HUB_OFFLINE", std::nullopt);
}

// The cache's name for the repository: "models--", then the repository with its slash turned into
// "--".
fs::path repositoryFolder(const fs::path& cache) {
  return cache / "models--tavrin-test--whisper-fake";
}

// Every name under `folder` that an installer of ours made as a temporary.
std::vector<std::string> temporaries(const fs::path& folder) {
  // A folder that does not exist yet gives an empty list and not an exception. That matters to the
  // test that polls blobs/ from the moment the installer is started.
  std::vector<std::string> found;
  std::error_code error;
  // Files may vanish during the walk while an installer is running; the error code overloads then
  // end the loop early, where the plain ones would throw.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tavrin-") != std::string::npos || name.ends_with(".incomplete"))
      found.push_back(it->path().string());
  }
  return found;
}

// The snapshot holds every file the engine reads, each a link into blobs/
// named by its etag, with the content the hub serves; nothing else.
void expectCompleteSnapshot(const fs::path& cache, const std::string& folder,
                            const std::map<std::string, std::string>& files) {
  const std::string commit = fakeCommit(files);
  const fs::path snapshot = repositoryFolder(cache) / "snapshots" / commit;
  EXPECT_EQ(folder, snapshot.string());
  // Compared exactly: the ref must hold the commit and nothing more, not even a line end.
  EXPECT_EQ(slurp(repositoryFolder(cache) / "refs" / "main"), commit);
  std::vector<std::string> wanted = requiredModelFiles();
  wanted.insert(wanted.end(), optionalModelFiles().begin(), optionalModelFiles().end());
  for (const std::string& file : wanted) {
    SCOPED_TRACE(file);
    // Fatal because read_symlink throws on anything that is not a link. It leaves this helper
    // only; the calling test goes on.
    ASSERT_TRUE(fs::is_symlink(snapshot / file));
    // The target is relative: two steps up from snapshots/<commit>/ lead to the repository's
    // folder, where blobs/ lies. The links therefore do not depend on where the cache is.
    EXPECT_EQ(fs::read_symlink(snapshot / file).string(),
              "../../blobs/" + etagOf(file, files.at(file)));
    EXPECT_EQ(slurp(snapshot / file), files.at(file));
  }
  EXPECT_FALSE(fs::exists(snapshot / "README.md"));
  // Looks through the whole cache, so a temporary left in refs/ or beside the snapshot's links is
  // found as well.
  EXPECT_EQ(temporaries(cache), std::vector<std::string>{});
}

// A listening socket that nobody is meant to reach.
class Listener {
 public:
  // Leaves the port at zero in the address, so the kernel picks a free one and getsockname reads
  // it back. If any step fails, port_ stays 0.
  explicit Listener(int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, backlog) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  // Closing gives up the port, which one test uses to get an address where nobody listens.
  ~Listener() {
    if (fd_ >= 0)
      close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A listening socket polls as readable while a connection waits to be accepted. Nothing here
  // accepts, so an earlier connection is still in the queue when this is asked; the timeout of 0
  // makes it a check and not a wait.
  bool reached() const {
    pollfd entry{fd_, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(WhisperHub, InstallsEachFileTheEngineReadsThenReusesThemWithoutTheNetwork) {
  const auto files = repositoryFiles();
  Scratch cache;
  FakeHub hub(files, "good");
  ASSERT_TRUE(hub.listening());
  const InstallResult installed =
      installModel(fakeSource(), testEnvironment(cache.path(), hub.endpoint()));
  ASSERT_EQ(installed.error, "");
  expectCompleteSnapshot(cache.path(), installed.folder, files);
  // Neither asked about nor fetched: the installer goes by its own list of files, not by all that
  // the repository holds.
  EXPECT_EQ(hub.count("GET", "README.md") + hub.count("HEAD", "README.md"), 0);
  EXPECT_EQ(hub.count("GET", "model.safetensors"), 1);

  // Installed: found by name, by commit, and offline, with no request made.
  hub.stop();
  Listener nobody;
  // The same cache, but another endpoint: a lookup that tried the network would show up in the
  // Listener's queue.
  HubEnvironment env = testEnvironment(cache.path(), nobody.endpoint());
  EXPECT_EQ(installModel(fakeSource(), env).folder, installed.folder);
  // Given the commit itself, the snapshot has to be found under that name, whereas the line above
  // goes through the "main" revision.
  EXPECT_EQ(installedModelFolder(fakeSource(fakeCommit(files)), env), installed.folder);
  env.offline = true;
  EXPECT_EQ(installModel(fakeSource(), env).folder, installed.folder);
  EXPECT_FALSE(nobody.reached());
}

// After each failure: the error's kind, and nothing under a final name (no
// blob of the weights, no snapshot link to them, no ref), no temporary.
TEST(WhisperHub, AFailedInstallationSaysWhatFailedAndLeavesNothingPartial) {
  // `mode` tells the server how to misbehave, `prefix` is the kind of error callers can tell
  // apart, and `mention` is a detail the message must contain.
  struct Case {
    const char* mode;
    const char* prefix;
    const char* mention;
  };
  // The prefix tells what went wrong: a 404 is a fault of the model asked for, while a 500 counts
  // as one of the network. "long" and "short" are told by comparing sizes, and so have messages of
  // their own, apart from a checksum that does not match.
  const Case cases[] = {
      {"checksum", "checksum: ", "does not match its sha256"},
      {"long", "checksum: ", "is longer than the 262144 bytes the hub gives for it"},
      {"short", "checksum: ", "has 131072 bytes, the hub gives 262144"},
      // libcurl bounds the headers of an answer (300 KiB in all).
      {"headers", "network: ", "Too large response headers"},
      {"404", "model: ", "HTTP 404"},
      {"500", "network: ", "HTTP status 500"},
      {"stall", "network: ", "model.safetensors"},
      {"drop", "network: ", "model.safetensors"},
  };
  const auto files = repositoryFiles();
  const std::string weightsBlob = etagOf("model.safetensors", files.at("model.safetensors"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case gets a new cache and a new server, so nothing one mode leaves behind can help or
    // hinder the next.
    Scratch cache;
    FakeHub hub(files, c.mode);
    ASSERT_TRUE(hub.listening());
    const HubEnvironment env = testEnvironment(cache.path(), hub.endpoint());
    const InstallResult result = installModel(fakeSource(), env);
    EXPECT_EQ(result.folder, "");
    EXPECT_TRUE(result.error.starts_with(c.prefix)) << result.error;
    EXPECT_NE(result.error.find(c.mention), std::string::npos) << result.error;
    EXPECT_EQ(installedModelFolder(fakeSource(), env), std::nullopt);
    const fs::path repository = repositoryFolder(cache.path());
    EXPECT_FALSE(fs::exists(repository / "refs" / "main"));
    // Only the weights are looked for, since complete blobs of the smaller files may stay, as the
    // full disk test shows.
    EXPECT_FALSE(fs::exists(repository / "blobs" / weightsBlob));
    EXPECT_FALSE(fs::exists(repository / "snapshots" / fakeCommit(files) / "model.safetensors"));
    EXPECT_EQ(temporaries(cache.path()), std::vector<std::string>{});
  }
}

TEST(WhisperHub, AFailureNamesTheFileAndTheCheck) {
  const auto files = repositoryFiles();
  Scratch cache;
  FakeHub hub(files, "checksum");
  ASSERT_TRUE(hub.listening());
  const std::string error =
      installModel(fakeSource(), testEnvironment(cache.path(), hub.endpoint())).error;
  EXPECT_NE(error.find("model.safetensors"), std::string::npos) << error;
  // The message has to give the checksum that was expected, which for the weights is also their
  // etag.
  EXPECT_NE(error.find("sha256 " + etagOf("model.safetensors", files.at("model.safetensors"))),
            std::string::npos)
      << error;
}

TEST(WhisperHub, AHubThatIsGoneIsANetworkFailure) {
  Scratch cache;
  int port = 0;
  {
    // The inner scope closes the socket at once and leaves a port number with no listener behind
    // it, so the connection is refused and not left waiting.
    Listener closed;
    port = closed.port();
  }
  const InstallResult result = installModel(
      fakeSource(), testEnvironment(cache.path(), "http://127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(result.error.starts_with("network: ")) << result.error;
  // The message must name the repository, so that a user can tell which model could not be had.
  EXPECT_NE(result.error.find(kRepository), std::string::npos) << result.error;
}

TEST(WhisperHub, AHubThatNeverAnswersTheConnectionFailsAtTheConnectBound) {
  // A listener whose queue is full: the kernel drops further connection
  // requests unanswered, as a dead network does. Without the bound, the
  // wait would outlast the test's own.
  Listener full(0);
  // A port of 0 means the listener could not be set up, and the test would then prove nothing
  // about the bound.
  ASSERT_NE(full.port(), 0);
  std::vector<int> queued;
  // With a backlog of 0 Linux still queues one connection, so a second attempt is made to be sure
  // that the queue is full before the installer tries.
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because the attempt that finds the queue full would otherwise hold up the test
    // itself. The result of connect is not looked at for the same reason: it normally reports only
    // that the attempt is under way.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(full.port()));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  Scratch cache;
  HubEnvironment env = testEnvironment(cache.path(), full.endpoint());
  // Shorter than the usual 5 seconds of testEnvironment, as this test always waits the bound out.
  env.connectSeconds = 2;
  const InstallResult result = installModel(fakeSource(), env);
  EXPECT_TRUE(result.error.starts_with("network: ")) << result.error;
  for (int fd : queued)
    close(fd);
}

TEST(WhisperHub, OfflineAModelNotInstalledFailsWithoutAnyConnection) {
  Scratch cache;
  // A live listener and not a dead address: a connection attempt would succeed here and be seen,
  // where a dead port would hide it behind an error.
  Listener hub;
  HubEnvironment env = testEnvironment(cache.path(), hub.endpoint());
  env.offline = true;
  const InstallResult result = installModel(fakeSource(), env);
  EXPECT_TRUE(result.error.starts_with("offline: ")) << result.error;
  EXPECT_NE(result.error.find(kRepository), std::string::npos) << result.error;
  EXPECT_FALSE(hub.reached());
}

// The installer program on a cache that is a tmpfs mounted with `options`,
// in a mount namespace of the shell's own; the shell then prints "left:"
// and what is left in the cache's blobs/ and its temporaries. In a chroot,
// where / is no mount of its own, the namespace keeps the propagation it
// has, which is not shared (else the mount would reach other namespaces and
// `*unsafe` says why).
tavrin::test::ChildResult installOnMount(const Scratch& cache, const std::string& mountOptions,
                                         const std::string& endpoint, std::string* unsafe) {
  // Set by mountsStayHere and used to choose the propagation for unshare: "private" where / is a
  // mount of its own, "unchanged" where it is not.
  bool ownMount = true;
  *unsafe = tavrin::test::mountsStayHere(&ownMount);
  // The result returned here is empty and means nothing, so callers must look at `unsafe` before
  // they read the status or the output.
  if (!unsafe->empty())
    return {};
  ChildOptions options;
  options.path = "/usr/bin/unshare";
  // After the script, "sh" becomes $0, the cache $1, the installer $2 and the mount options $3.
  // Status 90 marks a failed mount, to tell it from a failed installer. The installer's status is
  // saved at once, because echo, find and ls would overwrite it. The listing is made inside the
  // shell, since the tmpfs goes away with the mount namespace.
  options.argv = {"unshare",
                  "--mount",
                  "--propagation",
                  ownMount ? "private" : "unchanged",
                  "sh",
                  "-c",
                  "mount -t tmpfs -o \"$3\" tavrin-test \"$1\" || exit 90\n"
                  "\"$2\" tavrin-test/whisper-fake; status=$?\n"
                  "echo left:; find \"$1\" -name '.*.tavrin-*'; ls \"$1\"/*/blobs 2>/dev/null\n"
                  "exit $status",
                  "sh",
                  cache.path().string(),
                  environment("TAVRIN_TEST_INSTALL_MODEL"),
                  mountOptions};
  options.env = installerEnvironment(cache.path(), endpoint);
  return tavrin::test::runChild(options);
}

// Gives the output lines that follow the first line equal to `mark`. The result is also empty when
// the mark never came, so check the status first.
std::vector<std::string> linesAfter(const tavrin::test::ChildResult& result,
                                    const std::string& mark) {
  std::vector<std::string> lines;
  bool after = false;
  for (const auto& line : result.lines) {
    // Tested before `after` is updated below, which keeps the mark itself out of the result.
    if (after)
      lines.push_back(line.text);
    after = after || line.text == mark;
  }
  return lines;
}

TEST(WhisperHub, AFullDiskFailsWithThePathAndLeavesNoTemporary) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (a small tmpfs in a mount namespace of its own)";
  const auto files = repositoryFiles();
  FakeHub hub(files, "good");
  ASSERT_TRUE(hub.listening());
  Scratch cache;
  // The small files fit in 64 KiB, the weights (256 KiB) do not.
  std::string unsafe;
  const tavrin::test::ChildResult result =
      installOnMount(cache, "size=64k", hub.endpoint(), &unsafe);
  ASSERT_TRUE(unsafe.empty()) << unsafe;
  // Told apart first, so that a mount that could not be made is not read as a failure of the
  // installer.
  ASSERT_NE(result.status, 90) << result.errors;
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.errors.starts_with("speech setup failed: disk: ")) << result.errors;
  // The path must lead to blobs/, the place where the write failed, so that the user knows which
  // disk is full.
  EXPECT_NE(result.errors.find(cache.path().string() + "/models--tavrin-test--whisper-fake/blobs"),
            std::string::npos)
      << result.errors;
  EXPECT_NE(result.errors.find("No space left on device"), std::string::npos) << result.errors;
  // What is left: the blobs of the small files fetched before the weights, no
  // temporary, no blob of the weights.
  std::vector<std::string> left = linesAfter(result, "left:");
  // Only the required files are expected: the optional ones must not have been fetched by the time
  // the weights fail, or their blobs would be listed too.
  std::vector<std::string> small;
  for (const std::string& name : requiredModelFiles())
    if (name != "model.safetensors")
      small.push_back(etagOf(name, files.at(name)));
  // Both lists are sorted, because ls orders by etag and the expected ones come in the order of
  // the file list. A temporary printed by find would be an extra entry and break the equality.
  std::sort(small.begin(), small.end());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, small);
}

TEST(WhisperHub, AReadOnlyCacheFailsWithThePath) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (a read-only tmpfs in a mount namespace of its own)";
  FakeHub hub(repositoryFiles(), "good");
  ASSERT_TRUE(hub.listening());
  Scratch cache;
  std::string unsafe;
  const tavrin::test::ChildResult result = installOnMount(cache, "ro", hub.endpoint(), &unsafe);
  ASSERT_TRUE(unsafe.empty()) << unsafe;
  ASSERT_NE(result.status, 90) << result.errors;
  EXPECT_EQ(result.status, 1);
  // The whole message is compared, so it must name the first folder the installer tries to create
  // and add nothing after the system's reason.
  EXPECT_EQ(result.errors, "speech setup failed: disk: cannot create " + cache.path().string() +
                               "/models--tavrin-test--whisper-fake: Read-only file system\n");
  EXPECT_EQ(linesAfter(result, "left:"), std::vector<std::string>{});
  // The cache is tried before the hub is asked anything, so a cache that cannot be written costs
  // no request.
  EXPECT_TRUE(hub.requests().empty());
}

TEST(WhisperHub, TwoInstallersAtOnceMakeOneValidSnapshotAndDownloadItOnce) {
  const auto files = repositoryFiles();
  // The slow mode stretches the download so that the second installer starts while the first is
  // still at work.
  FakeHub hub(files, "slow");
  ASSERT_TRUE(hub.listening());
  Scratch cache;
  ChildOptions options;
  options.path = environment("TAVRIN_TEST_INSTALL_MODEL");
  options.argv = {options.path, kRepository};
  options.env = installerEnvironment(cache.path(), hub.endpoint());
  // Both are started before either is waited for. They are separate processes, so only what lies
  // in the cache can keep them apart.
  Child first(options);
  Child second(options);
  const auto one = first.finishWithin(std::chrono::seconds(120));
  const auto two = second.finishWithin(std::chrono::seconds(120));
  ASSERT_EQ(one.status, 0) << one.errors;
  ASSERT_EQ(two.status, 0) << two.errors;
  ASSERT_EQ(one.lines.size(), 1u);
  ASSERT_EQ(two.lines.size(), 1u);
  // Both print the same folder, so a caller cannot tell which of the two did the download.
  EXPECT_EQ(one.lines[0].text, two.lines[0].text);
  expectCompleteSnapshot(cache.path(), one.lines[0].text, files);
  // The second waited for the first and found the model installed.
  EXPECT_EQ(hub.count("GET", "model.safetensors"), 1);
  // One request to /api/ in all: the second installer must look at the cache again after its wait,
  // before it asks the hub about the repository.
  const auto requests = hub.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& line) { return line.starts_with("GET /api/"); }),
            1);
}

// The hub's own tools lock .locks/<repository>/<etag>.lock while they
// download a blob; ours waits for that lock before it fetches the blob.
TEST(WhisperHub, AnInstallerWaitsForTheHubToolsLockOfABlob) {
  const auto files = repositoryFiles();
  FakeHub hub(files, "good");
  ASSERT_TRUE(hub.listening());
  Scratch cache;
  const fs::path locks = cache.path() / ".locks" / "models--tavrin-test--whisper-fake";
  fs::create_directories(locks);
  // The lock's name is built from the blob's etag, here the SHA-256 of the weights, so only that
  // one blob is locked.
  const std::string lockPath =
      (locks / (etagOf("model.safetensors", files.at("model.safetensors")) + ".lock")).string();
  // O_CLOEXEC is needed: a flock belongs to the open file, so a descriptor inherited by the
  // installer would keep the lock held after this process closes its own.
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  ChildOptions options;
  options.path = environment("TAVRIN_TEST_INSTALL_MODEL");
  options.argv = {options.path, kRepository};
  options.env = installerEnvironment(cache.path(), hub.endpoint());
  Child installer(options);
  // Waits up to 30 seconds for the installer to ask about the weights, the last request it can
  // make before it needs the lock.
  for (int i = 0; i < 3000 && hub.count("HEAD", "model.safetensors") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hub.count("HEAD", "model.safetensors"), 1);
  // Asked for the weights' checksum, it waits, and fetches nothing meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // No download within half a second of the question shows that the installer is held by the lock.
  EXPECT_EQ(hub.count("GET", "model.safetensors"), 0);
  // Closing the only descriptor of the open file releases the lock and lets the installer go on.
  close(lock);
  const auto result = installer.finishWithin(std::chrono::seconds(120));
  ASSERT_EQ(result.status, 0) << result.errors;
  ASSERT_EQ(result.lines.size(), 1u);
  expectCompleteSnapshot(cache.path(), result.lines[0].text, files);
}

// An installer killed midway leaves its temporary, never a final name; the
// next one removes the temporary and installs the model whole.
TEST(WhisperHub, AnInstallerKilledMidwayLeavesNothingTheNextOneTakesForInstalled) {
  const auto files = repositoryFiles();
  FakeHub hub(files, "slow");
  ASSERT_TRUE(hub.listening());
  Scratch cache;
  ChildOptions options;
  options.path = environment("TAVRIN_TEST_INSTALL_MODEL");
  options.argv = {options.path, kRepository};
  options.env = installerEnvironment(cache.path(), hub.endpoint());
  Child killed(options);
  const fs::path blobs = repositoryFolder(cache.path()) / "blobs";
  // Killed once a temporary of its is there (the weights take some 2 s).
  bool partial = false;
  // Polls every 10 ms for at most 6 seconds, which is long enough to see a temporary and short
  // enough to act while the download is still going on.
  for (int i = 0; i < 600 && !partial; ++i) {
    partial = !temporaries(blobs).empty();
    if (!partial)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(partial);
  // SIGKILL cannot be caught, so the installer has no chance to clean up, as in a crash or a loss
  // of power to the process.
  kill(killed.pid(), SIGKILL);
  // The status follows the shell's way of reporting a signal: 128 + 9 = 137.
  EXPECT_EQ(killed.finishWithin(std::chrono::seconds(20)).status, 128 + SIGKILL);

  const HubEnvironment env = testEnvironment(cache.path(), hub.endpoint());
  // Asked before the second installation, while the partial download still lies in the cache, to
  // show that it is not taken for a model.
  EXPECT_EQ(installedModelFolder(fakeSource(), env), std::nullopt);
  EXPECT_FALSE(fs::exists(repositoryFolder(cache.path()) / "refs" / "main"));
  const InstallResult result = installModel(fakeSource(), env);
  ASSERT_EQ(result.error, "");
  // Also checks that no temporary is left anywhere in the cache, which covers the one the killed
  // installer left.
  expectCompleteSnapshot(cache.path(), result.folder, files);
}

// Each file is synced before it is renamed into place, blobs/ after a blob
// comes and before a link names it, the snapshot before the ref names it,
// and the ref last: seen in the calls the installer makes, under strace.
TEST(WhisperHub, EachStepIsDurableBeforeTheNextNamesIt) {
  const std::string strace = environment("TAVRIN_TEST_STRACE");
  if (strace.empty())
    GTEST_SKIP() << "needs strace";
  const auto files = repositoryFiles();
  FakeHub hub(files, "good");
  ASSERT_TRUE(hub.listening());
  Scratch cache;
  // The trace lies beside the cache, which is the "hub" folder below, so strace's own file does
  // not mix with what the installer writes.
  const std::string trace = (cache.path() / "trace").string();
  ChildOptions options;
  options.path = strace;
  // -f follows the installer's threads and children and puts a process id before each line; -y
  // prints the path of each descriptor, without which an fsync could not be matched to a file.
  options.argv = {strace,     "-f",  "-y",
                  "-qq",      "-e",  "trace=fsync,rename",
                  "-o",       trace, environment("TAVRIN_TEST_INSTALL_MODEL"),
                  kRepository};
  // LeakSanitizer, in the sanitized build, cannot run under a tracer.
  const std::string sanitizer = environment("ASAN_OPTIONS");
  // Adds to the options already set instead of replacing them: "a=1" becomes "a=1:detect_leaks=0",
  // and an empty value gets no leading colon.
  options.env = tavrin::test::withVariable(
      installerEnvironment(cache.path() / "hub", hub.endpoint()), "ASAN_OPTIONS",
      sanitizer + (sanitizer.empty() ? "" : ":") + "detect_leaks=0");
  const tavrin::test::ChildResult result = tavrin::test::runChild(options);
  // Some containers forbid tracing altogether; that is a limit of the machine and so skips the
  // test.
  if (result.status != 0 && result.errors.find("ptrace") != std::string::npos)
    GTEST_SKIP() << "needs the right to trace a process: " << result.errors;
  ASSERT_EQ(result.status, 0) << result.errors;

  // One successful fsync or rename, kept in the order strace saw them. The checks below compare
  // positions in this order.
  struct Call {
    bool sync;
    std::string path;    // synced, or renamed from
    std::string target;  // renamed to
  };
  std::vector<Call> calls;
  // Matches only calls that returned 0, so a failed sync cannot pass for a durable one. From "12
  // fsync(5</c/blobs>) = 0" it takes the path "/c/blobs".
  const std::regex syncCall(R"re(^\d+ +fsync\(\d+<(.*)>\) += 0$)re");
  // The "re" delimiter is needed because the pattern contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  const std::regex renameCall(R"re(^\d+ +rename\("(.*)", "(.*)"\) += 0$)re");
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_match(line, match, syncCall))
      calls.push_back({true, match[1], ""});
    else if (std::regex_match(line, match, renameCall))
      calls.push_back({false, match[1], match[2]});
  }
  const std::string repository = (repositoryFolder(cache.path() / "hub")).string();
  const std::string blobs = repository + "/blobs";
  const std::string snapshot = repository + "/snapshots/" + fakeCommit(files);
  // Tells whether exactly `path` was synced at a position from `from` up to, but not including,
  // `to`.
  auto syncedBetween = [&](size_t from, size_t to, const std::string& path) {
    for (size_t i = from; i < to; ++i)
      if (calls[i].sync && calls[i].path == path)
        return true;
    return false;
  };
  size_t blobRenames = 0, linkRenames = 0, refRenames = 0;
  size_t lastLink = 0, lastBlob = 0;
  // True from the rename of a blob until the next sync of blobs/. While it is true the new name
  // could be lost in a crash, so no link may be put in place.
  bool blobPending = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    if (call.sync) {
      if (call.path == blobs)
        blobPending = false;
      continue;
    }
    SCOPED_TRACE(call.target);
    // Holds for every rename: once refs/main has its name the model counts as installed, so
    // nothing may be left to move into place.
    EXPECT_EQ(refRenames, 0u) << "a rename after the ref";
    if (call.target.starts_with(blobs + "/")) {
      ++blobRenames;
      // `call.path` is the temporary name. The content must be on disk before the final name
      // exists, or a crash could leave a blob whose name promises data it lacks.
      EXPECT_TRUE(syncedBetween(0, i, call.path)) << "renamed before it was synced";
      lastBlob = i;
      blobPending = true;
    } else if (call.target.starts_with(snapshot + "/")) {
      ++linkRenames;
      // Links are also made under another name and renamed. What matters for them is that the blob
      // they point to is already durable under its final name.
      EXPECT_FALSE(blobPending) << "linked before blobs/ was synced";
      lastLink = i;
    } else if (call.target == repository + "/refs/main") {
      ++refRenames;
      EXPECT_TRUE(syncedBetween(0, i, call.path)) << "the ref renamed before it was synced";
      // The folder of the snapshot is synced after the last link and before the ref, so a ref that
      // survives a crash never names a snapshot with links missing.
      EXPECT_TRUE(syncedBetween(lastLink, i, snapshot)) << "the ref before the snapshot's sync";
      // The sync of refs/ has to follow the rename, since it is the new entry in the folder that
      // it makes durable.
      EXPECT_TRUE(syncedBetween(i, calls.size(), repository + "/refs"));
    }
  }
  EXPECT_GT(lastBlob, 0u);
  // One blob rename for each file, which holds because the fake files all differ in content and so
  // have different etags.
  EXPECT_EQ(blobRenames, requiredModelFiles().size() + optionalModelFiles().size());
  EXPECT_EQ(linkRenames, blobRenames);
  EXPECT_EQ(refRenames, 1u);
}

// A cache as the hub's own tools lay it out, written here by hand.
void writeHubToolsCache(const fs::path& cache, const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& linked) {
  // Writes a blob for each file except README.md, but links only the names in `linked`, so a
  // caller can make a snapshot that is incomplete while its blobs are there.
  const fs::path repository = repositoryFolder(cache);
  const std::string commit = fakeCommit(files);
  fs::create_directories(repository / "blobs");
  fs::create_directories(repository / "refs");
  fs::create_directories(repository / "snapshots" / commit);
  fs::create_directories(cache / ".locks" / "models--tavrin-test--whisper-fake");
  spill(repository / "refs" / "main", commit);
  for (const auto& [name, data] : files) {
    // Skipped even when `linked` names it, as the list of all names in the next test does.
    if (name == "README.md")
      continue;
    const std::string etag = etagOf(name, data);
    spill(repository / "blobs" / etag, data);
    if (std::find(linked.begin(), linked.end(), name) != linked.end())
      fs::create_symlink("../../blobs/" + etag, repository / "snapshots" / commit / name);
  }
}

TEST(WhisperHub, ACacheTheHubsToolsMadeIsUsedAsItIs) {
  const auto files = repositoryFiles();
  Scratch cache;
  std::vector<std::string> all;
  for (const auto& [name, data] : files)
    all.push_back(name);
  writeHubToolsCache(cache.path(), files, all);
  Listener nobody;
  const HubEnvironment env = testEnvironment(cache.path(), nobody.endpoint());
  const std::string snapshot =
      (repositoryFolder(cache.path()) / "snapshots" / fakeCommit(files)).string();
  // The snapshot must be accepted as it stands, without any mark that an installer of ours would
  // have left.
  EXPECT_EQ(installedModelFolder(fakeSource(), env), snapshot);
  const InstallResult result = installModel(fakeSource(), env);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.folder, snapshot);
  EXPECT_FALSE(nobody.reached());
}

TEST(WhisperHub, ASnapshotMissingFilesGetsThemAndReusesTheBlobsItHas) {
  const auto files = repositoryFiles();
  Scratch cache;
  // Linked: all but the weights and added_tokens.json; the weights' blob is
  // there (another revision had it), added_tokens.json's is damaged.
  writeHubToolsCache(cache.path(), files,
                     {"config.json", "generation_config.json", "preprocessor_config.json",
                      "vocab.json", "merges.txt", "tokenizer.json"});
  // The blob keeps its correct name but gets other content, so it can be told from a good one only
  // by hashing it.
  const fs::path damaged = repositoryFolder(cache.path()) / "blobs" /
                           etagOf("added_tokens.json", files.at("added_tokens.json"));
  spill(damaged, "{\"<|endoftext|>\": 1}");
  FakeHub hub(files, "good");
  ASSERT_TRUE(hub.listening());
  const HubEnvironment env = testEnvironment(cache.path(), hub.endpoint());
  // The ref and most links are there, yet a snapshot without its weights must not count as
  // installed.
  EXPECT_EQ(installedModelFolder(fakeSource(), env), std::nullopt);
  const InstallResult result = installModel(fakeSource(), env);
  ASSERT_EQ(result.error, "");
  expectCompleteSnapshot(cache.path(), result.folder, files);
  // The blob on disk matches its etag, so the weights need only a link and no download.
  EXPECT_EQ(hub.count("GET", "model.safetensors"), 0);
  // The damaged blob must be fetched again, and expectCompleteSnapshot above has shown that the
  // new content took its place.
  EXPECT_EQ(hub.count("GET", "added_tokens.json"), 1);
  EXPECT_EQ(hub.count("GET", "config.json"), 0);
}

TEST(WhisperHub, AFolderIsUsedWhenItHoldsTheFilesAndNeverDownloaded) {
  Scratch folder;
  for (const auto& [name, data] : repositoryFiles())
    spill(folder.path() / name, data);
  Listener nobody;
  // The cache is placed at a path that does not exist, so the last line of the test can tell
  // whether a folder model touches the cache at all.
  const HubEnvironment env = testEnvironment(folder.path() / "cache", nobody.endpoint());
  const auto source = parseModelSource(folder.path().string());
  ASSERT_TRUE(source);
  EXPECT_EQ(installedModelFolder(*source, env), folder.path().string());
  // The answer is the folder as the user gave it; nothing is copied or linked elsewhere.
  EXPECT_EQ(installModel(*source, env).folder, folder.path().string());

  fs::remove(folder.path() / "vocab.json");
  EXPECT_EQ(installedModelFolder(*source, env), std::nullopt);
  const InstallResult missing = installModel(*source, env);
  EXPECT_EQ(missing.folder, "");
  // For a folder the error names the missing file and no download is tried, although the
  // environment is not offline.
  EXPECT_EQ(missing.error, "model: the folder " + folder.path().string() + " has no vocab.json");
  EXPECT_FALSE(nobody.reached());
  EXPECT_FALSE(fs::exists(folder.path() / "cache"));
}

TEST(WhisperHub, ModelNames) {
  struct Case {
    const char* text;
    bool valid;
    bool isFolder;
    const char* repository;  // or the folder
    const char* revision;
  };
  // An empty name selects the default model, and "main" is the revision when none follows the "@".
  // A leading "/", "./" or "../" makes the name a folder, with no revision. Slashes are allowed
  // inside a revision, as in "refs/pr/1", but ".." and empty parts are refused. "--" is refused in
  // a repository because it stands for the slash in the cache's folder names.
  const Case cases[] = {
      {"", true, false, "openai/whisper-base.en", "main"},
      {"openai/whisper-tiny.en", true, false, "openai/whisper-tiny.en", "main"},
      {"openai/whisper-tiny.en@v1.0", true, false, "openai/whisper-tiny.en", "v1.0"},
      {"openai/whisper-tiny.en@refs/pr/1", true, false, "openai/whisper-tiny.en", "refs/pr/1"},
      {"/srv/models/tiny", true, true, "/srv/models/tiny", ""},
      {"./models/tiny", true, true, "./models/tiny", ""},
      {"../tiny", true, true, "../tiny", ""},
      {"whisper-tiny.en", false, false, "", ""},
      {"openai/whisper/tiny", false, false, "", ""},
      {"openai/", false, false, "", ""},
      {"openai/whisper@", false, false, "", ""},
      {"openai/whisper@../../etc", false, false, "", ""},
      {"openai/whisper@refs//x", false, false, "", ""},
      {"open--ai/whisper", false, false, "", ""},
      {"openai/whis..per", false, false, "", ""},
      {"openai/whisper tiny", false, false, "", ""},
      {"~/models/tiny", false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto source = parseModelSource(c.text);
    // Fatal, since the checks after it dereference the source.
    ASSERT_EQ(source.has_value(), c.valid);
    if (!c.valid)
      continue;
    EXPECT_EQ(source->isFolder, c.isFolder);
    if (c.isFolder) {
      EXPECT_EQ(source->folder, c.repository);
    } else {
      EXPECT_EQ(source->repository, c.repository);
      EXPECT_EQ(source->revision, c.revision);
    }
  }
}

// Sets variables for one scope and puts back what was there.
class Variables {
 public:
  void set(const char* name, const char* value) {
    // Only the first call for a name saves the old value; a second one would otherwise save the
    // test's own value and restore that.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string before the variable is changed, because setenv and unsetenv may make
      // the pointer from getenv invalid.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Variables() {
    for (const auto& [name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

 private:
  // An empty optional records that the variable was not set, so that it is unset again and not
  // left as an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(WhisperHub, TheEnvironment) {
  // The first five members are the values of the variables, with nullptr for unset; the others are
  // what hubEnvironment must make of them.
  struct Case {
    const char* hubCache;
    const char* hfHome;
    const char* endpoint;
    const char* offline;
    const char* downloadTimeout;
    const char* cacheDir;
    const char* wantedEndpoint;
    bool wantedOffline;
    long stallSeconds;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, "/home/dictator/.cache/huggingface/hub",
       "https://huggingface.co", false, 60},
      {nullptr, "/srv/hf", "http://mirror.local/", "1", "300", "/srv/hf/hub", "http://mirror.local",
       true, 300},
      {"/srv/cache", "/srv/hf", "", "TRUE", "0.5", "/srv/cache", "https://huggingface.co", true,
       60},
      {"", "", nullptr, "0", "x", "/home/dictator/.cache/huggingface/hub", "https://huggingface.co",
       false, 60},
      {nullptr, nullptr, nullptr, "no", "12", "/home/dictator/.cache/huggingface/hub",
       "https://huggingface.co", false, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cacheDir << " " << (c.offline ? c.offline : "-"));
    // Made anew for each case, so the environment is put back before the next one starts.
    Variables variables;
    // Fixed so that the default cache folder does not depend on who runs the tests.
    variables.set("HOME", "/home/dictator");
    variables.set("HF_HUB_CACHE", c.hubCache);
    variables.set("HF_HOME", c.hfHome);
    variables.set("HF_ENDPOINT", c.endpoint);
    variables.set("HF_HUB_OFFLINE", c.offline);
    variables.set("HF_HUB_DOWNLOAD_TIMEOUT", c.downloadTimeout);
    const HubEnvironment env = hubEnvironment();
    EXPECT_EQ(env.cacheDir, c.cacheDir);
    EXPECT_EQ(env.endpoint, c.wantedEndpoint);
    EXPECT_EQ(env.offline, c.wantedOffline);
    EXPECT_EQ(env.stallSeconds, c.stallSeconds);
  }
}

}  // namespace
