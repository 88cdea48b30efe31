#include "paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/resolve.hpp"

namespace broker {
namespace {

constexpr std::string_view protected_names[] = {
    ".git",    ".codex",  ".claude", ".ssh",   ".aws",      ".kube",
    ".config", ".tavrin", ".npmrc",  ".netrc", "auth.json", "credentials",
};

// Folds only ASCII capitals, whatever the locale says.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool folded_equals(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); i++) {
    if (fold(name[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

bool refused_byte(unsigned char c) {
  return c < 0x20 || c == '\\' || c == ':' || c == '/';
}

// The rules of private_name on a name that need not be NUL-terminated.
bool private_component(std::string_view name) {
  if (name.empty() || name.size() > path_max_length) {
    return true;
  }
  if (name == "." || name == "..") {
    return true;
  }
  for (char c : name) {
    if (refused_byte(static_cast<unsigned char>(c))) {
      return true;
    }
  }
  for (std::string_view whole : protected_names) {
    if (folded_equals(name, whole)) {
      return true;
    }
  }
  if (name.size() >= 4 && folded_equals(name.substr(0, 4), ".env")) {
    return true;
  }
  if (name.size() >= 4) {
    std::string_view tail = name.substr(name.size() - 4);
    if (folded_equals(tail, ".pem") || folded_equals(tail, ".key")) {
      return true;
    }
  }
  return false;
}

// Length of a NUL-terminated string, or path_max_length + 1 when longer.
std::size_t bounded_length(const char* text) {
  return strnlen(text, path_max_length + 1);
}

// Opens the components of path (no leading or trailing slash) one after
// another, each relative to the one before, so that O_NOFOLLOW guards every
// component and not only the last. A directory passed through is opened for
// searching only, which is all that the next open needs of it.
int walk_components(int dir_fd, char* path, bool dirs_only) {
  int current = dir_fd;  // the caller's until the first open replaces it
  char* cursor = path;
  for (;;) {
    char* component = cursor;
    while (*cursor != '\0' && *cursor != '/') {
      cursor++;
    }
    bool last = *cursor == '\0';
    *cursor = '\0';
    if (!last) {
      cursor++;
      while (*cursor == '/') {
        cursor++;
      }
    }
    int flags = !last ? passing_open_flags : dirs_only ? directory_open_flags : file_open_flags;
    int next = openat(current, component, flags);
    if (current != dir_fd) {
      close(current);
    }
    if (next == -1 || last) {
      return next;
    }
    current = next;
  }
}

}  // namespace

bool private_name(const char* name) {
  std::size_t length = bounded_length(name);
  return private_component(std::string_view(name, length));
}

bool valid_path(const char* path, bool allow_empty) {
  std::size_t length = bounded_length(path);
  if (length == 0) {
    return allow_empty;
  }
  if (length > path_max_length || path[0] == '/' || path[length - 1] == '/') {
    return false;
  }
  std::string_view rest(path, length);
  for (;;) {
    std::size_t slash = rest.find('/');
    if (private_component(rest.substr(0, slash))) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    rest.remove_prefix(slash + 1);
  }
}

bool valid_asset_path(const char* path) {
  std::size_t length = bounded_length(path);
  if (length == 0 || length > path_max_length || path[0] == '/' || path[length - 1] == '/') {
    return false;
  }
  std::string_view whole(path, length);
  for (char c : whole) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') {
      return false;
    }
  }
  for (;;) {
    std::size_t slash = whole.find('/');
    std::string_view component = whole.substr(0, slash);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    whole.remove_prefix(slash + 1);
  }
}

int open_relative(int dir_fd, const char* path, bool dirs_only, walk_method method) {
  std::size_t length = bounded_length(path);
  if (length > path_max_length) {
    return -1;
  }
  // Leading and trailing slashes contribute nothing (only a root path has
  // them); what is left is opened relative to dir_fd.
  std::size_t first = 0;
  while (first < length && path[first] == '/') {
    first++;
  }
  while (length > first && path[length - 1] == '/') {
    length--;
  }
  if (first == length) {
    return fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  }
  char copy[path_max_length + 1];
  std::memcpy(copy, path + first, length - first);
  copy[length - first] = '\0';
  if (method == walk_method::components) {
    return walk_components(dir_fd, copy, dirs_only);
  }
  // The kernel answered at start-up, so whatever it answers now is about
  // the path; the component walk would open a ".." that it refuses.
  return open_beneath(dir_fd, copy, dirs_only ? directory_open_flags : file_open_flags);
}

std::optional<walk_method> choose_walk_method(int dir_fd) {
  int probe = open_beneath(dir_fd, ".", directory_open_flags);
  if (probe != -1) {
    close(probe);
    return walk_method::beneath;
  }
  if (beneath_unavailable(errno)) {
    return walk_method::components;
  }
  return std::nullopt;
}

}  // namespace broker
