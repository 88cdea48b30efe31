/*
 * Turns descriptors into reply bytes: whole bounded files, directory listings of type-and-name
 * records, and asset chunks under an identity header. An asset request goes through read_asset,
 * which picks the kept descriptor or opens a new one, then builds the payload between two status
 * queries that must agree. The kept descriptor and its path live in broker_state and change
 * together; the other readers keep nothing between calls.
 */
#include "reads.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "paths.hpp"

namespace broker {
namespace {

// A second hard link anywhere is enough to refuse the file. The size test lets callers cast
// st_size to unsigned, so this check runs before any bound is compared.
bool singly_linked_regular(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_size >= 0;
}

bool within_file_bound(const struct stat& status, std::uint64_t file_bound) {
  return static_cast<std::uint64_t>(status.st_size) <= file_bound;
}

bool acceptable_asset(const struct stat& status) {
  return singly_linked_regular(status) &&
         static_cast<std::uint64_t>(status.st_size) <= asset_size_max;
}

// Fills exactly length bytes from file offset start; a short file is a failure.
bool pread_exactly(int fd, unsigned char* into, std::size_t length, std::uint64_t start) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, into + done, length - done, static_cast<off_t>(start + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // Zero here means the file ended early, so it shrank after its size was taken.
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// One status query of the kept file with the asset checks and its identity.
bool query_asset(int fd, struct stat& status, char* identity) {
  if (fstat(fd, &status) != 0 || !acceptable_asset(status)) {
    return false;
  }
  return file_identity(status, identity);
}

// The kept file for path: reused when the path matches, otherwise reopened.
bool choose_asset_file(broker_state& state, int root_fd, const char* path) {
  // Only the path text is compared. If another file was renamed over this path, the kept one has
  // no links left, so the status query refuses it and the drop lets a later request open the new
  // file.
  if (state.asset_file != -1 && std::strcmp(state.asset_path, path) == 0) {
    return true;
  }
  drop_asset_file(state);
  std::size_t length = strnlen(path, asset_path_size);
  // Strictly shorter, so that the copy below has room for the terminator.
  if (length >= asset_path_size) {
    return false;
  }
  int fd = open_relative(root_fd, path, false, state.walk);
  if (fd == -1) {
    return false;
  }
  std::memcpy(state.asset_path, path, length + 1);
  state.asset_file = fd;
  return true;
}

bool fill_asset_payload(broker_state& state, std::uint64_t offset, byte_buffer& out) {
  struct stat first {};
  char first_identity[identity_size];
  if (!query_asset(state.asset_file, first, first_identity)) {
    return false;
  }
  std::uint64_t size = static_cast<std::uint64_t>(first.st_size);
  // An offset equal to the size is accepted and yields the header alone.
  if (offset > size) {
    return false;
  }
  // With a size of 500000, offset 0 gives a full 196608 bytes and offset 393216 gives the
  // remaining 106784.
  std::size_t chunk =
      static_cast<std::size_t>(size - offset < asset_chunk_max ? size - offset : asset_chunk_max);
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[chunk + asset_header_room]);
  if (!buffer) {
    return false;
  }
  int header = std::snprintf(reinterpret_cast<char*>(buffer.get()), asset_header_room, "%zu\t%s\n",
                             static_cast<std::size_t>(size), first_identity);
  // snprintf returns the length it needed, so a value equal to the room already means a cut
  // header. The terminator it wrote is overwritten by the chunk.
  if (header < 1 || static_cast<std::size_t>(header) >= asset_header_room) {
    return false;
  }
  std::size_t header_length = static_cast<std::size_t>(header);
  // Copied, never passed on as references to the file's pages (splice,
  // sendfile, mmap): such pages still take in a write made after the second
  // status query, and the client would read bytes that the identity in the
  // header does not describe.
  if (chunk != 0 && !pread_exactly(state.asset_file, buffer.get() + header_length, chunk, offset)) {
    return false;
  }
  struct stat second {};
  char second_identity[identity_size];
  // A write, a new link or a truncation during the read shows up here, and the chunk is discarded.
  if (!query_asset(state.asset_file, second, second_identity) || second.st_size != first.st_size ||
      std::strcmp(first_identity, second_identity) != 0) {
    return false;
  }
  out.data = std::move(buffer);
  out.length = header_length + chunk;
  return true;
}

}  // namespace

bool read_bytes(int fd, std::uint64_t file_bound, byte_buffer& out) {
  out.data.reset();
  out.length = 0;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !singly_linked_regular(status) ||
      !within_file_bound(status, file_bound)) {
    return false;
  }
  std::size_t size = static_cast<std::size_t>(status.st_size);
  // One byte of room beyond the measured size shows growth as an overrun.
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size + 1]);
  if (!buffer) {
    return false;
  }
  std::size_t length = 0;
  // At least one byte is requested on each pass, so a read of 0 can only mean the end of the file.
  // For a measured size of 10, an 11th byte ends the loop and is refused below.
  while (length <= size) {
    ssize_t got = read(fd, buffer.get() + length, size + 1 - length);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<std::size_t>(got);
    // A read that came back short with exactly the measured size in has
    // met the end of the file; asking again would only confirm it.
    if (length == size) {
      break;
    }
  }
  if (length > size) {
    return false;
  }
  out.data = std::move(buffer);
  out.length = length;
  return true;
}

bool list_directory(int dir_fd, std::uint64_t file_bound, unsigned char* buffer,
                    std::size_t& length) {
  length = 0;
  // closedir will close the descriptor the stream was given, while dir_fd is still needed for
  // fstatat; hence the duplicate.
  int stream_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (stream_fd == -1) {
    close(dir_fd);
    return false;
  }
  DIR* stream = fdopendir(stream_fd);
  if (stream == nullptr) {
    close(stream_fd);
    close(dir_fd);
    return false;
  }
  // The duplicate shares its read position with dir_fd, so the listing must not depend on where
  // that stood.
  rewinddir(stream);
  bool ok = true;
  std::size_t entries = 0;
  std::size_t written = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, and a failed
    // fstatat in the previous pass may have left it set.
    errno = 0;
    struct dirent* entry = readdir(stream);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    // Counted before any filtering, so names left out of the listing use up the limit too.
    if (++entries > listing_entries_max) {
      ok = false;
      break;
    }
    if (private_name(entry->d_name)) {
      continue;
    }
    struct stat status {};
    // Links are not followed, so a symbolic link matches neither type below and is left out. An
    // entry that vanished meanwhile is skipped without failing the listing.
    if (fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    char type;
    if (S_ISDIR(status.st_mode)) {
      type = 'D';
    } else if (singly_linked_regular(status) && within_file_bound(status, file_bound)) {
      type = 'F';
    } else {
      continue;
    }
    std::size_t name_length = std::strlen(entry->d_name);
    // The 2 covers the type byte and the terminator: "small" takes 7 bytes as "Fsmall" and a zero.
    // A listing that does not fit fails whole instead of being cut.
    if (written + name_length + 2 > listing_size) {
      ok = false;
      break;
    }
    buffer[written] = static_cast<unsigned char>(type);
    std::memcpy(buffer + written + 1, entry->d_name, name_length);
    buffer[written + 1 + name_length] = '\0';
    written += name_length + 2;
  }
  closedir(stream);
  close(dir_fd);
  // After a failure the buffer may hold some records, but length stays 0.
  if (ok) {
    length = written;
  }
  return ok;
}

// Combines device, inode, size, modification time and change time. The change time matters because
// a program can set the modification time back after writing.
bool file_identity(const struct stat& status, char* out) {
  int length = std::snprintf(
      out, identity_size, "%llu:%llu:%zu:%lld:%ld:%lld:%ld",
      static_cast<unsigned long long>(status.st_dev),
      static_cast<unsigned long long>(status.st_ino), static_cast<std::size_t>(status.st_size),
      static_cast<long long>(status.st_mtim.tv_sec), static_cast<long>(status.st_mtim.tv_nsec),
      static_cast<long long>(status.st_ctim.tv_sec), static_cast<long>(status.st_ctim.tv_nsec));
  return length >= 1 && static_cast<std::size_t>(length) < identity_size;
}

// Whenever this returns false no file stays kept: choosing drops the old one before it opens
// another, and a failed payload drops the current one. The next request then opens its path
// afresh.
bool read_asset(broker_state& state, int root_fd, const char* path, std::uint64_t offset,
                byte_buffer& out) {
  out.data.reset();
  out.length = 0;
  if (!choose_asset_file(state, root_fd, path)) {
    return false;
  }
  if (!fill_asset_payload(state, offset, out)) {
    drop_asset_file(state);
    return false;
  }
  return true;
}

void drop_asset_file(broker_state& state) {
  if (state.asset_file != -1) {
    close(state.asset_file);
  }
  // With -1 stored, a repeated drop closes nothing, and the number cannot be closed again after
  // the system has reused it.
  state.asset_file = -1;
  state.asset_path[0] = '\0';
}

}  // namespace broker
