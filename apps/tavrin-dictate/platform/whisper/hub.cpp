/*
 * Finds a speech model on disk or installs it from the Hugging Face hub into the local hub cache.
 * A source is either a plain folder, which is only checked, or a repository with a revision, which
 * a ref file maps to a commit and its snapshot folder. An install takes a lock, resolves the
 * revision to one commit, stores each file as a blob named by its checksum, links the blobs from
 * the snapshot, and writes the ref last. Errors travel as strings, empty on success, whose first
 * word gives the kind: model, network, checksum, disk or offline.
 */
#include "platform/whisper/hub.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sha1.h>
#include <sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "platform/whisper/bounded_json.hpp"
#include "platform/whisper/hub_http.hpp"

namespace tavrin::platform::whisper {

// The pick of the sweep's size stage on the tuning sets
// (tests/speech/sweep_whisper.py build size): fewer errors than tiny.en,
// within the CPU bound.
const char* const kDefaultModel = "openai/whisper-base.en";

// An install without one of these fails, and a folder that lacks one does not count as a model.
// They are plain names with no slash, which fetch() relies on when it builds temporary names and
// relative links.
const std::vector<std::string>& requiredModelFiles() {
  static const std::vector<std::string> files = {"config.json",       "preprocessor_config.json",
                                                 "vocab.json",        "merges.txt",
                                                 "added_tokens.json", "model.safetensors"};
  return files;
}

// Fetched only when the hub lists them. Their absence never makes an installed model incomplete,
// since holdsRequiredFiles() does not look at them.
const std::vector<std::string>& optionalModelFiles() {
  static const std::vector<std::string> files = {"generation_config.json", "tokenizer.json"};
  return files;
}

namespace {

// The API's answer for a model is some kilobytes; a ref names one commit.
constexpr size_t kApiAnswerLimit = 16 << 20;
constexpr size_t kRefLimit = 256;
// Bounds on a file whose size the hub does not give.
constexpr uint64_t kSmallFileLimit = 64ull << 20;
// 16 GiB for the weights, 64 MiB for other files. The ull matters: 16 << 30 does not fit a 32-bit
// int.
constexpr uint64_t kWeightsFileLimit = 16ull << 30;

// These endings mark this code's own temporary files, so that removeLeftovers() can tell them from
// whatever else lies in the shared cache folders. The names built in fetch() and writeRef() must
// keep both the leading dot and the ending, or leftovers stay for good.
const char* const kPartSuffix = ".tavrin-part";
const char* const kLinkSuffix = ".tavrin-link";
const char* const kRefSuffix = ".tavrin-ref";

// Lower case only: digests are compared as text with the lower-case output of Digest::hex(), so an
// upper-case etag could never match.
bool isHex(std::string_view text, size_t length) {
  if (text.size() != length)
    return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// A full commit id, 40 digits. A shortened one such as "1a2b3c4" fails here and is treated as a
// branch or tag name.
bool isCommit(std::string_view text) {
  return isHex(text, 40);
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// One part of "owner/name" as the hub allows it; "--" and ".." are refused,
// so that the cache folder's name maps back to one repository.
bool validNamePart(std::string_view part) {
  if (part.empty() || part.size() > 96)
    return false;
  for (char c : part)
    if (!nameChar(c))
      return false;
  // A dash at the edge would blur the "--" that separates the parts in cacheName(), and a leading
  // dot would give a hidden or relative name.
  if (part.front() == '-' || part.front() == '.' || part.back() == '-' || part.back() == '.')
    return false;
  return part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos;
}

// Exactly one slash gets through: for "a/b/c" the second part is "b/c", and nameChar() refuses its
// slash.
bool validRepository(std::string_view repository) {
  const size_t slash = repository.find('/');
  return slash != std::string_view::npos && validNamePart(repository.substr(0, slash)) &&
         validNamePart(repository.substr(slash + 1));
}

// A branch, tag or commit; "refs/pr/1" has slashes, and becomes a path
// under refs/, so no part of it may climb out or hide.
bool validRevision(std::string_view revision) {
  if (revision.empty() || revision.size() > 255)
    return false;
  size_t start = 0;
  while (true) {
    const size_t slash = revision.find('/', start);
    const std::string_view part = revision.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part comes from a leading, trailing or doubled slash. The test for a leading dot
    // covers both "." and "..", so "refs/../x" is refused at its second part.
    if (part.empty() || part.front() == '.')
      return false;
    for (char c : part)
      if (!nameChar(c))
        return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/')
    return folder + name;
  return folder + "/" + name;
}

// "models--owner--name", the repository's folder in the cache and in .locks/.
std::string cacheName(const std::string& repository) {
  std::string name = "models--" + repository;
  name.replace(name.find('/'), 1, "--");
  return name;
}

std::string repositoryFolder(const HubEnvironment& env, const std::string& repository) {
  return join(env.cacheDir, cacheName(repository));
}

std::string locksFolder(const HubEnvironment& env, const std::string& repository) {
  return join(join(env.cacheDir, ".locks"), cacheName(repository));
}

// stat() follows links, so a snapshot link counts only while its blob exists; a dangling link
// reads as a missing file and is fetched again.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool holdsRequiredFiles(const std::string& folder) {
  for (const std::string& file : requiredModelFiles())
    if (!isRegularFile(join(folder, file)))
      return false;
  return true;
}

// Owns one file descriptor and closes it when destroyed; -1 stands for none. Copying is off
// because two owners would close the same number twice, and the second close could hit a file
// opened in between.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
  }
  // close(2) reports late write errors on some file systems.
  int close() {
    // The descriptor is given up before the call, so neither the destructor nor a later reset()
    // closes it again, even when close() reports an error.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// `error` is passed in rather than read from errno here, because cleanup between the failure and
// the message may change errno.
std::string diskError(const std::string& what, const std::string& path, int error) {
  return "disk: cannot " + what + " " + path + ": " + std::strerror(error);
}

// The commit a ref file names, read with a bound.
std::optional<std::string> readRef(const std::string& path) {
  // Any failure, a link in place of the file included, gives the same answer as a missing ref: the
  // model counts as not installed.
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    return std::nullopt;
  char buffer[kRefLimit];
  size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t got = read(fd.get(), buffer + used, sizeof buffer - used);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    if (got == 0)
      break;
    used += static_cast<size_t>(got);
  }
  // A longer file is cut at kRefLimit bytes and then fails isCommit(), unless only blanks and line
  // ends follow the commit. The trimming lets refs written with a final newline pass as well as
  // writeRef()'s, which have none.
  std::string_view text(buffer, used);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  if (!isCommit(text))
    return std::nullopt;
  return std::string(text);
}

// Makes new or renamed entries of the folder last through a power loss; syncing a file alone does
// not cover its name in the folder.
std::string syncFolder(const std::string& folder) {
  Descriptor fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return diskError("open", folder, errno);
  if (fsync(fd.get()) != 0)
    return diskError("sync", folder, errno);
  return "";
}

// mkdir -p, each new folder synced into its parent.
std::string makeFolders(const std::string& path) {
  std::string done;
  size_t start = 0;
  // For "/a/b" the prefixes are "" (skipped), "/a" and "/a/b". The last round sets start to size +
  // 1, which ends the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    const std::string prefix = path.substr(0, slash);
    start = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..")
      continue;
    if (mkdir(prefix.c_str(), 0755) == 0) {
      const size_t parentEnd = prefix.find_last_of('/');
      const std::string parent = parentEnd == std::string::npos ? "."
                                 : parentEnd == 0               ? "/"
                                                                : prefix.substr(0, parentEnd);
      if (std::string error = syncFolder(parent); !error.empty())
        return error;
      continue;
    }
    // An existing name is fine if it leads to a folder, also through a link, since stat() follows
    // it. A file in the way is reported as not a directory.
    if (errno != EEXIST)
      return diskError("create", prefix, errno);
    struct stat st {};
    if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return diskError("create", prefix, ENOTDIR);
  }
  return "";
}

std::string writeAll(int fd, std::string_view data, const std::string& path) {
  // write() may take only part of the data, so the rest is offered again until nothing is left.
  while (!data.empty()) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote < 0)
      return diskError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  return "";
}

// How a file's content is checked: its etag is the sha256 of an LFS file, or
// the git blob sha1 of a file kept in git.
enum class DigestKind { kSha256, kGitSha1 };

// A running checksum of either kind. The size matters only for git sha1, where it is hashed ahead
// of the content and so must be known before the first byte.
class Digest {
 public:
  Digest(DigestKind kind, uint64_t size) : kind_(kind) {
    if (kind_ == DigestKind::kSha256) {
      SHA256Init(&sha256_);
    } else {
      SHA1Init(&sha1_);
      // For a 12-byte file this is "blob 12" and a zero byte. The zero is added as a counted
      // string because a literal would end at it.
      const std::string header = "blob " + std::to_string(size) + std::string(1, '\0');
      SHA1Update(&sha1_, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    }
  }
  void update(std::string_view data) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    if (kind_ == DigestKind::kSha256)
      SHA256Update(&sha256_, bytes, data.size());
    else
      SHA1Update(&sha1_, bytes, data.size());
  }
  // Ends the calculation, so call it once, after the last update(). The buffer is sized for sha256
  // (64 digits and the end mark), which leaves room for the 40 of sha1.
  std::string hex() {
    char text[SHA256_DIGEST_STRING_LENGTH] = {};
    if (kind_ == DigestKind::kSha256)
      SHA256End(&sha256_, text);
    else
      SHA1End(&sha1_, text);
    return text;
  }
  const char* name() const { return kind_ == DigestKind::kSha256 ? "sha256" : "git sha1"; }

 private:
  DigestKind kind_;
  SHA2_CTX sha256_{};
  SHA1_CTX sha1_{};
};

// Whether the file at `path` holds exactly `size` bytes whose digest is
// `etag`: an existing blob is reused only then.
bool blobMatches(const std::string& path, DigestKind kind, const std::string& etag, uint64_t size) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  // The size is compared before any reading, so a cut-off blob is turned down without hashing what
  // may be gigabytes.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size)
    return false;
  Digest digest(kind, size);
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t got = read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      break;
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
  return digest.hex() == etag;
}

// An exclusive flock on `path`, held for the object's life.
class FileLock {
 public:
  // Waits without a time limit while another process holds the lock. Closing the descriptor
  // releases it, also when the process dies, so a lock file left on disk blocks nobody.
  std::string acquire(const std::string& path) {
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd_.get() < 0)
      return diskError("open the lock", path, errno);
    while (flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR)
        return diskError("lock", path, errno);
    }
    return "";
  }

 private:
  Descriptor fd_;
};

// Renames `temporary` over `final`, or removes it on failure.
std::string publish(const std::string& temporary, const std::string& final) {
  if (rename(temporary.c_str(), final.c_str()) != 0) {
    // Saved first because unlink() may overwrite errno.
    const int error = errno;
    unlink(temporary.c_str());
    return diskError("rename into", final, error);
  }
  return "";
}

// Our leftovers of an installer that was killed; only ever called with the
// model's install lock held, so no other installer of ours owns them.
void removeLeftovers(const std::string& folder, const char* suffix) {
  // A folder that cannot be opened is passed over, and so are failed removals: this only tidies
  // up.
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return;
  const std::string_view end(suffix);
  while (dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    // Both marks are needed: ".<etag>.<pid>.tavrin-part" matches, while finished blobs and other
    // programs' temporary files stay.
    if (name.size() > end.size() && name.front() == '.' &&
        name.substr(name.size() - end.size()) == end)
      unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

std::string httpStatusError(long status, const std::string& what) {
  // These answers mean the model cannot be had under this name or with this access, so they are
  // blamed on the model; the other statuses go down as network trouble.
  if (status == 401 || status == 403 || status == 404 || status == 410)
    return "model: " + what + " is not available (HTTP " + std::to_string(status) + ")";
  return "network: " + what + " failed: HTTP status " + std::to_string(status);
}

// The state of one install, used for a single run(). The methods depend on its order: run() sets
// the folders, resolve() sets commit and listedSizes, then run() sets snapshot, and only then can
// fetch() and writeRef() work. `source` and `env` are references and must outlive it.
struct Install {
  const ModelSource& source;
  const HubEnvironment& env;
  HttpLimits limits;
  std::string repoFolder;
  std::string blobs;
  std::string locks;
  std::string commit;
  std::string snapshot;
  std::map<std::string, uint64_t> listedSizes;

  std::string name() const { return source.repository; }

  // Resolves the revision to a commit and the files the repository has.
  std::string resolve(std::set<std::string>* files) {
    const std::string url = env.endpoint + "/api/models/" + source.repository + "/revision/" +
                            urlComponent(source.revision);
    const std::string what =
        source.repository + " (revision " + source.revision + ") at " + env.endpoint;
    std::string body;
    const HttpResult got = httpGetText(url, limits, kApiAnswerLimit, &body);
    if (!got.failure.empty())
      return "network: cannot reach " + env.endpoint + " for " + source.repository + ": " +
             got.failure;
    if (got.status != 200)
      return httpStatusError(got.status, what);
    auto parsed = parseBoundedJson(body, 64);
    const auto* document = std::get_if<nlohmann::json>(&parsed);
    if (document == nullptr || !document->is_object())
      return "network: the hub's answer for " + what + " is not a JSON object";
    const auto sha = document->find("sha");
    // The commit becomes a folder name and part of each download's address, so anything but 40 hex
    // digits is refused before it is used.
    if (sha == document->end() || !sha->is_string() || !isCommit(sha->get<std::string>()))
      return "network: the hub's answer for " + what + " names no commit";
    commit = sha->get<std::string>();
    const auto siblings = document->find("siblings");
    if (siblings == document->end() || !siblings->is_array())
      return "network: the hub's answer for " + what + " lists no files";
    for (const auto& sibling : *siblings) {
      // Malformed entries are skipped rather than fatal; if one stood for a needed file, the check
      // of required files below reports it. The names listed here serve only for lookups, since
      // the files fetched come from the two fixed lists.
      if (!sibling.is_object())
        continue;
      const auto file = sibling.find("rfilename");
      if (file == sibling.end() || !file->is_string())
        continue;
      const std::string name = file->get<std::string>();
      files->insert(name);
      // The size is optional here: fetch() falls back on it when the file's own headers give none.
      const auto size = sibling.find("size");
      if (size != sibling.end() && size->is_number_unsigned())
        listedSizes[name] = size->get<uint64_t>();
    }
    for (const std::string& file : requiredModelFiles())
      if (files->count(file) == 0)
        return "model: " + source.repository + " at " + commit + " has no " + file +
               ", which the engine needs";
    return "";
  }

  // Downloads one file into blobs/ and links it from the snapshot.
  std::string fetch(const std::string& file) {
    // Asks by commit and not by revision, so that a branch that moves during the install cannot
    // mix files of two commits.
    const std::string url =
        env.endpoint + "/" + source.repository + "/resolve/" + commit + "/" + urlComponent(file);
    const std::string what = file + " of " + source.repository;
    const bool weights = file.size() > 12 && file.substr(file.size() - 12) == ".safetensors";

    // Shared by prepare, the download's sink and fail. The blob's lock is a member so that it is
    // held until fetch() returns, past the renaming and the linking.
    struct State {
      bool reused = false;
      std::string etag;
      std::optional<Digest> digest;
      uint64_t expected = 0;
      bool sizeKnown = false;
      uint64_t received = 0;
      std::string temporary;
      Descriptor fd;
      FileLock blobLock;
    } state;

    // Runs on the answer to HEAD and sets up the download. False has two meanings: with
    // state.reused set the blob is already there and nothing went wrong, otherwise `reason` says
    // why the fetch must stop.
    auto prepare = [&](const HubFileHeaders& headers, std::string* reason) {
      if (!headers.commit.empty() && headers.commit != commit) {
        *reason = "network: " + source.repository + " moved from commit " + commit + " to " +
                  headers.commit + " while it was installed; install it again";
        return false;
      }
      state.etag = headers.etag;
      DigestKind kind;
      // The digest kind follows from the etag's length, 64 or 40 digits. This check must stay
      // ahead of the paths below, which use the etag as a file name.
      if (isHex(state.etag, 64)) {
        kind = DigestKind::kSha256;
      } else if (isHex(state.etag, 40)) {
        kind = DigestKind::kGitSha1;
      } else {
        *reason = "checksum: the hub gives no sha256 or git sha1 for " + what + " (etag \"" +
                  state.etag.substr(0, 80) + "\")";
        return false;
      }
      std::optional<uint64_t> size = headers.size;
      if (!size) {
        if (auto listed = listedSizes.find(file); listed != listedSizes.end())
          size = listed->second;
      }
      // The size is part of what a git sha1 covers, so without it no digest could be compared. A
      // sha256 needs none and goes on under a limit.
      if (!size && kind == DigestKind::kGitSha1) {
        *reason = "checksum: the hub gives no size for " + what + ", which its sha1 covers";
        return false;
      }
      state.sizeKnown = size.has_value();
      // With no known size this is only an upper bound, which is why the later test for an exact
      // length asks sizeKnown first.
      state.expected = size.value_or(weights ? kWeightsFileLimit : kSmallFileLimit);
      // Taken before looking for the blob: if another holder of this lock was storing the same
      // content, the finished blob is found below instead of downloaded again.
      if (std::string error = state.blobLock.acquire(join(locks, state.etag + ".lock"));
          !error.empty()) {
        *reason = error;
        return false;
      }
      const std::string blob = join(blobs, state.etag);
      if (state.sizeKnown && blobMatches(blob, kind, state.etag, state.expected)) {
        state.reused = true;
        return false;
      }
      state.digest.emplace(kind, state.expected);
      state.temporary =
          join(blobs, "." + state.etag + "." + std::to_string(getpid()) + kPartSuffix);
      // O_EXCL refuses a name that already exists. The name is then cleared, so that fail does not
      // remove a file this call did not create.
      state.fd.reset(open(state.temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (state.fd.get() < 0) {
        *reason = diskError("create", state.temporary, errno);
        state.temporary.clear();
        return false;
      }
      // Room for the whole file up front: a full disk fails before the
      // download, not after it.
      if (state.sizeKnown && state.expected > 0) {
        // Returns its error instead of setting errno. The three codes let through are what file
        // systems without support for reserving answer; the download then goes on without the
        // reserve. A size of zero is kept out above because the call rejects it.
        const int error = posix_fallocate(state.fd.get(), 0, static_cast<off_t>(state.expected));
        if (error != 0 && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
          *reason = diskError("make room for", state.temporary, error);
          return false;
        }
      }
      return true;
    };

    // Closes and removes the partial download. Its argument is built before the call, so a
    // diskError() made from errno there still sees the original error.
    auto fail = [&](std::string message) {
      state.fd.reset();
      if (!state.temporary.empty())
        unlink(state.temporary.c_str());
      return message;
    };
    // The checksum and size come with the answer to HEAD, as the hub's own
    // tools ask for them; some mirrors give them with nothing else.
    const HttpResult head = httpHead(url, limits);
    if (!head.failure.empty())
      return "network: asking " + env.endpoint + " for " + what + " failed: " + head.failure;
    if (head.status != 200)
      return httpStatusError(head.status, what + " at " + commit);
    std::string reason;
    // A reused blob skips the download but still gets its link below.
    if (!prepare(head.headers, &reason) && !state.reused)
      return fail(reason);
    if (!state.reused) {
      const HttpResult got =
          httpGet(url, limits, [&](const HubFileHeaders&, std::string_view data, std::string* why) {
            // received never exceeds expected, so the subtraction cannot wrap, whereas a sum could
            // overflow. With 100 expected and 90 received, a piece of 11 bytes is refused before
            // any of it is written.
            if (data.size() > state.expected - state.received) {
              *why = "checksum: " + what + " is longer than the " + std::to_string(state.expected) +
                     " bytes " + (state.sizeKnown ? "the hub gives for it" : "allowed");
              return false;
            }
            if (std::string error = writeAll(state.fd.get(), data, state.temporary);
                !error.empty()) {
              *why = error;
              return false;
            }
            state.digest->update(data);
            state.received += data.size();
            return true;
          });
      // The sink's own messages already carry their kind, so they pass unchanged and are not
      // labelled as network errors.
      if (got.stoppedBySink)
        return fail(got.failure);
      if (!got.failure.empty())
        return fail("network: downloading " + what + " from " + env.endpoint +
                    " failed: " + got.failure);
      if (got.status != 200)
        return fail(httpStatusError(got.status, what + " at " + commit));
      // Counted from the bytes received, because reserving room has already given the file its
      // full length and its size on disk would hide a short download.
      if (state.sizeKnown && state.received != state.expected)
        return fail("checksum: " + what + " has " + std::to_string(state.received) +
                    " bytes, the hub gives " + std::to_string(state.expected));
      const std::string actual = state.digest->hex();
      if (actual != state.etag)
        return fail("checksum: " + what + " does not match its " + state.digest->name() + " " +
                    state.etag + " (the download's is " + actual + ")");
      // The data must be on disk before the rename gives it the blob's name; otherwise a crash
      // could leave that name on incomplete content.
      if (fsync(state.fd.get()) != 0)
        return fail(diskError("sync", state.temporary, errno));
      if (state.fd.close() != 0)
        return fail(diskError("write", state.temporary, errno));
      if (std::string error = publish(state.temporary, join(blobs, state.etag)); !error.empty())
        return error;
      if (std::string error = syncFolder(blobs); !error.empty())
        return error;
    }
    // The snapshot's name for it, replaced in one step.
    const std::string link = join(snapshot, file);
    const std::string temporaryLink =
        join(snapshot, "." + file + "." + std::to_string(getpid()) + kLinkSuffix);
    unlink(temporaryLink.c_str());
    // The target is read from the link's own folder, snapshots/<commit>/, so two steps up is the
    // repository's folder. Being relative, it survives a move of the whole cache.
    if (symlink(("../../blobs/" + state.etag).c_str(), temporaryLink.c_str()) != 0)
      return diskError("create", temporaryLink, errno);
    return publish(temporaryLink, link);
  }

  std::string writeRef() {
    // A revision with slashes gets subfolders: "refs/pr/1" is stored as refs/refs/pr/1 under the
    // repository's folder, the same path installedModelFolder() reads.
    const std::string ref = join(join(repoFolder, "refs"), source.revision);
    const std::string folder = ref.substr(0, ref.find_last_of('/'));
    if (std::string error = makeFolders(folder); !error.empty())
      return error;
    removeLeftovers(folder, kRefSuffix);
    const std::string temporary = join(folder, "." + ref.substr(ref.find_last_of('/') + 1) + "." +
                                                   std::to_string(getpid()) + kRefSuffix);
    Descriptor fd(
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0)
      return diskError("create", temporary, errno);
    auto fail = [&](std::string message) {
      fd.reset();
      unlink(temporary.c_str());
      return message;
    };
    if (std::string error = writeAll(fd.get(), commit, temporary); !error.empty())
      return fail(error);
    if (fsync(fd.get()) != 0)
      return fail(diskError("sync", temporary, errno));
    if (fd.close() != 0)
      return fail(diskError("write", temporary, errno));
    if (std::string error = publish(temporary, ref); !error.empty())
      return error;
    return syncFolder(folder);
  }

  InstallResult run() {
    InstallResult result;
    limits.connectSeconds = env.connectSeconds;
    limits.stallSeconds = env.stallSeconds;
    repoFolder = repositoryFolder(env, source.repository);
    blobs = join(repoFolder, "blobs");
    locks = locksFolder(env, source.repository);
    // The folders come before the lock, since the lock file itself lives in one of them.
    for (const std::string& folder :
         {blobs, join(repoFolder, "snapshots"), join(repoFolder, "refs"), locks}) {
      if (std::string error = makeFolders(folder); !error.empty()) {
        result.error = error;
        return result;
      }
    }
    // Held until run() returns. It covers the whole repository, whatever the revision, which is
    // what allows the leftovers to be removed below.
    FileLock lock;
    if (std::string error = lock.acquire(join(locks, "tavrin-install.lock")); !error.empty()) {
      result.error = error;
      return result;
    }
    // Another installer may have finished while this one waited.
    if (auto folder = installedModelFolder(source, env)) {
      result.folder = *folder;
      return result;
    }
    removeLeftovers(blobs, kPartSuffix);
    std::set<std::string> listed;
    if (std::string error = resolve(&listed); !error.empty()) {
      result.error = error;
      return result;
    }
    snapshot = join(join(repoFolder, "snapshots"), commit);
    if (std::string error = makeFolders(snapshot); !error.empty()) {
      result.error = error;
      return result;
    }
    removeLeftovers(snapshot, kLinkSuffix);
    std::vector<std::string> wanted = requiredModelFiles();
    for (const std::string& file : optionalModelFiles())
      if (listed.count(file) != 0)
        wanted.push_back(file);
    for (const std::string& file : wanted) {
      // Files that an interrupted install already linked are kept, so a new attempt goes on where
      // the last one stopped.
      if (isRegularFile(join(snapshot, file)))
        continue;
      if (std::string error = fetch(file); !error.empty()) {
        result.error = error;
        return result;
      }
    }
    // Puts the links on disk before the ref that points at them, so a crash cannot leave a ref to
    // a snapshot whose links were lost.
    if (std::string error = syncFolder(snapshot); !error.empty()) {
      result.error = error;
      return result;
    }
    // The ref last: until it is there, nothing takes the snapshot for whole.
    if (source.revision != commit) {
      if (std::string error = writeRef(); !error.empty()) {
        result.error = error;
        return result;
      }
    }
    if (!holdsRequiredFiles(snapshot)) {
      result.error = "disk: the snapshot " + snapshot + " lacks files just installed";
      return result;
    }
    result.folder = snapshot;
    return result;
  }
};

bool isTrue(const char* value) {
  if (value == nullptr)
    return false;
  std::string text(value);
  // tolower() is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

// Unset and empty look the same to callers, so an empty variable falls through to the next choice.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string homeFolder() {
  if (std::string home = variable("HOME"); !home.empty())
    return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return "/";
}

}  // namespace

std::optional<ModelSource> parseModelSource(const std::string& text) {
  // Goes one level deep only, as the default name is not empty.
  if (text.empty())
    return parseModelSource(kDefaultModel);
  ModelSource source;
  // A leading slash or dot marks a folder, which no repository name can start with. A relative
  // folder therefore has to be written "./models/x"; plain "models/x" is read as owner and name.
  if (text.front() == '/' || text.front() == '.') {
    source.isFolder = true;
    source.folder = text;
    return source;
  }
  // "owner/name@v1" splits into repository and revision. Without "@" the revision keeps
  // ModelSource's default, while "owner/name@" gives an empty one, which is refused below.
  const size_t at = text.find('@');
  source.repository = text.substr(0, at);
  if (at != std::string::npos)
    source.revision = text.substr(at + 1);
  if (!validRepository(source.repository) || !validRevision(source.revision))
    return std::nullopt;
  return source;
}

std::optional<ModelSource> modelSourceFromEnvironment() {
  return parseModelSource(variable("TAVRIN_DICTATE_MODEL"));
}

HubEnvironment hubEnvironment() {
  HubEnvironment env;
  if (std::string cache = variable("HF_HUB_CACHE"); !cache.empty())
    env.cacheDir = cache;
  else if (std::string home = variable("HF_HOME"); !home.empty())
    env.cacheDir = join(home, "hub");
  else
    env.cacheDir = join(homeFolder(), ".cache/huggingface/hub");
  env.endpoint = variable("HF_ENDPOINT");
  // Addresses are built as endpoint + "/...", so a final slash would be doubled. The test for an
  // empty endpoint comes after, so a value of slashes alone also gets the default.
  while (!env.endpoint.empty() && env.endpoint.back() == '/')
    env.endpoint.pop_back();
  if (env.endpoint.empty())
    env.endpoint = "https://huggingface.co";
  env.offline = isTrue(std::getenv("HF_HUB_OFFLINE"));
  if (std::string timeout = variable("HF_HUB_DOWNLOAD_TIMEOUT"); !timeout.empty()) {
    char* end = nullptr;
    const double seconds = std::strtod(timeout.c_str(), &end);
    // The whole text must be a number from 1 to 3600, and fractions are cut: "2.5" gives 2, while
    // "30s", "0.5" and "4000" are ignored and leave the default.
    if (end != timeout.c_str() && *end == '\0' && seconds >= 1 && seconds <= 3600)
      env.stallSeconds = static_cast<long>(seconds);
  }
  return env;
}

// Looks only at the disk, never the network, and takes no lock. run() calls it again under the
// install lock.
std::optional<std::string> installedModelFolder(const ModelSource& source,
                                                const HubEnvironment& env) {
  if (source.isFolder) {
    if (holdsRequiredFiles(source.folder))
      return source.folder;
    return std::nullopt;
  }
  // Checked here too, because a ModelSource need not come from parseModelSource() and both fields
  // become parts of paths.
  if (!validRepository(source.repository) || !validRevision(source.revision))
    return std::nullopt;
  const std::string repoFolder = repositoryFolder(env, source.repository);
  std::optional<std::string> commit;
  if (isCommit(source.revision))
    commit = source.revision;
  else
    commit = readRef(join(join(repoFolder, "refs"), source.revision));
  if (!commit)
    return std::nullopt;
  const std::string snapshot = join(join(repoFolder, "snapshots"), *commit);
  if (!holdsRequiredFiles(snapshot))
    return std::nullopt;
  return snapshot;
}

InstallResult installModel(const ModelSource& source, const HubEnvironment& env) {
  InstallResult result;
  // A folder is never downloaded into: it is complete, or the error names the first required file
  // it lacks.
  if (source.isFolder) {
    if (holdsRequiredFiles(source.folder)) {
      result.folder = source.folder;
      return result;
    }
    for (const std::string& file : requiredModelFiles()) {
      if (!isRegularFile(join(source.folder, file))) {
        result.error = "model: the folder " + source.folder + " has no " + file;
        break;
      }
    }
    return result;
  }
  if (!validRepository(source.repository) || !validRevision(source.revision)) {
    result.error =
        "model: \"" + source.repository + "@" + source.revision + "\" is no hub repository name";
    return result;
  }
  // Comes before the offline test, so that a model already in the cache works without a network.
  if (auto folder = installedModelFolder(source, env)) {
    result.folder = *folder;
    return result;
  }
  if (env.offline) {
    result.error = "offline: " + source.repository + " (revision " + source.revision +
                   ") is not in the model cache " + env.cacheDir +
                   ", and HF_HUB_OFFLINE forbids downloading it";
    return result;
  }
  // The values follow the order of Install's fields; the empty ones are filled in by run() and
  // resolve(). A field added there needs its place here.
  Install install{source, env, {}, {}, {}, {}, {}, {}, {}};
  return install.run();
}

}  // namespace tavrin::platform::whisper
