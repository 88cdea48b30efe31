#include "writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ending_signals.hpp"
#include "paths.hpp"
#include "reads.hpp"

namespace broker {
namespace {

constexpr std::size_t temporary_name_size = 96;
// Names of earlier runs of the same process id (ids recur, across boots
// above all) left by a cut are passed over, up to this many in a row.
constexpr int temporary_name_tries = 64;

// Everything one write has open, so that every exit closes the same way.
struct write_job {
  broker_state& state;
  int dir_fd = -1;
  int file_fd = -1;
  const char* name = nullptr;
  // Status of the target when it was opened: its identity for later checks and its mode for the
  // new file. It stays zeroed for a create.
  struct stat first {};
  char temporary[temporary_name_size] = {};
  // True while the temporary name exists and finish has to remove it.
  bool temporary_due = false;
};

bool finish(write_job& job, bool ok) {
  if (job.temporary_due) {
    unlinkat(job.dir_fd, job.temporary, 0);
  }
  // Before the directory is closed: a signal's handler removes the claimed
  // name through this descriptor.
  forget_temporary();
  if (job.file_fd != -1) {
    close(job.file_fd);
  }
  close(job.dir_fd);
  return ok;
}

bool name_absent(const write_job& job) {
  struct stat status {};
  // Any error other than ENOENT counts as "not absent", so a name that cannot be examined refuses
  // the create.
  return fstatat(job.dir_fd, job.name, &status, AT_SYMLINK_NOFOLLOW) == -1 && errno == ENOENT;
}

// The name still leads to the inode that was opened, and to nothing else.
bool name_still_target(const write_job& job) {
  struct stat status {};
  if (fstatat(job.dir_fd, job.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return status.st_dev == job.first.st_dev && status.st_ino == job.first.st_ino &&
         status.st_nlink == 1;
}

// Opens, locks and checks the file to be replaced or deleted.
bool open_target(write_job& job, const unsigned char* expected, std::size_t expected_length) {
  job.file_fd = openat(job.dir_fd, job.name, file_open_flags);
  if (job.file_fd == -1) {
    return false;
  }
  // Taken before the content is read, so that writers that honour flock cannot change it between
  // the comparison and the publishing. A failure leaves file_fd for finish to close.
  if (flock(job.file_fd, LOCK_EX | LOCK_NB) != 0) {
    return false;
  }
  if (fstat(job.file_fd, &job.first) != 0 || !S_ISREG(job.first.st_mode) ||
      job.first.st_nlink != 1) {
    return false;
  }
  return holds_expected(job.file_fd, job.state.file_bound, expected, expected_length) &&
         name_still_target(job);
}

bool target_unchanged(const write_job& job, const unsigned char* expected,
                      std::size_t expected_length) {
  // The first comparison moved the file position, and holds_expected reads from wherever it
  // stands. The second one is needed because flock is advisory: a process that ignores it may have
  // written meanwhile.
  if (lseek(job.file_fd, 0, SEEK_SET) != 0) {
    return false;
  }
  return holds_expected(job.file_fd, job.state.file_bound, expected, expected_length) &&
         name_still_target(job);
}

bool write_all(int fd, const unsigned char* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t put = write(fd, data + done, length - done);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // A write of zero bytes counts as failure, or the loop might never end.
    if (put <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// Creates the temporary file, fills it, gives it its mode and syncs it.
bool prepare_temporary(write_job& job, bool replacing, const unsigned char* replacement,
                       std::size_t new_length) {
  int fd = -1;
  for (int tries = 0; fd == -1 && tries < temporary_name_tries; ++tries) {
    std::uint32_t sequence = ++job.state.temporary_sequence;
    int length = std::snprintf(job.temporary, sizeof job.temporary, ".tavrin-write-%ld-%u",
                               static_cast<long>(getpid()), sequence);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof job.temporary) {
      return false;
    }
    fd = create_claimed_temporary(job.dir_fd, job.temporary,
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1 && errno != EEXIST) {
      return false;
    }
  }
  if (fd == -1) {
    return false;
  }
  job.temporary_due = true;
  bool ok = write_all(fd, replacement, new_length);
  if (ok && replacing) {
    ok = fchmod(fd, job.first.st_mode & 0777) == 0;
  }
  if (ok) {
    ok = fsync(fd) == 0;
  }
  if (close(fd) != 0) {
    ok = false;
  }
  return ok;
}

bool publish(write_job& job, bool replacing) {
  if (replacing) {
    if (renameat(job.dir_fd, job.temporary, job.dir_fd, job.name) != 0) {
      return false;
    }
    job.temporary_due = false;
    forget_temporary();
    return true;
  }
  // A link never overwrites a name that appeared since the last check.
  if (linkat(job.dir_fd, job.temporary, job.dir_fd, job.name, 0) != 0) {
    return false;
  }
  job.temporary_due = false;
  bool removed = unlinkat(job.dir_fd, job.temporary, 0) == 0;
  forget_temporary();
  return removed;
}

}  // namespace

bool holds_expected(int fd, std::uint64_t file_bound, const unsigned char* expected,
                    std::size_t expected_length) {
  byte_buffer current;
  if (!read_bytes(fd, file_bound, current) || current.length != expected_length) {
    return false;
  }
  return expected_length == 0 || std::memcmp(current.data.get(), expected, expected_length) == 0;
}

bool write_bytes(broker_state& state, int root_fd, const char* path, const unsigned char* expected,
                 std::int64_t expected_length, const unsigned char* replacement,
                 std::int64_t new_length) {
  char copy[path_max_length + 1];
  std::size_t path_length = strnlen(path, sizeof copy);
  if (path_length >= sizeof copy) {
    return false;
  }
  std::memcpy(copy, path, path_length + 1);
  write_job job{state};
  const char* directory = "";
  job.name = copy;
  if (char* slash = std::strrchr(copy, '/'); slash != nullptr) {
    *slash = '\0';
    directory = copy;
    job.name = slash + 1;
  }
  job.dir_fd = open_relative(root_fd, directory, true, state.walk);
  if (job.dir_fd == -1) {
    return false;
  }

  bool creating = expected_length < 0;
  std::size_t expected_size = creating ? 0 : static_cast<std::size_t>(expected_length);
  if (creating ? !name_absent(job) : !open_target(job, expected, expected_size)) {
    return finish(job, false);
  }
  if (new_length < 0) {
    bool removed = unlinkat(job.dir_fd, job.name, 0) == 0 && fsync(job.dir_fd) == 0;
    return finish(job, removed);
  }
  if (!prepare_temporary(job, !creating, replacement, static_cast<std::size_t>(new_length))) {
    return finish(job, false);
  }
  // The directory is synced with the temporary name in it before the
  // publish too: btrfs drops a name that a rename or unlink removes from its
  // log only if the directory was logged earlier in the same transaction.
  // Otherwise the temporary name's entry can stay in the log, and once the
  // file loses its real name to a later delete or replace, a cut brings it
  // back under the temporary name. It comes before the re-check, so that
  // nothing slow lies between the re-check and the publish.
  if (fsync(job.dir_fd) != 0) {
    return finish(job, false);
  }
  bool unchanged = creating ? name_absent(job) : target_unchanged(job, expected, expected_size);
  if (!unchanged || !publish(job, !creating)) {
    return finish(job, false);
  }
  return finish(job, fsync(job.dir_fd) == 0);
}

}  // namespace broker
