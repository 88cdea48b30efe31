// tavrin-file-broker: controlled access to one directory tree over standard
// input and output.
//
//   tavrin-file-broker ROOT [--asset-readonly | BOUND]
//
// Exit status 1 when start-up fails (nothing is written then), 0 once the
// command loop has ended.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>

#include "broker_state.hpp"
#include "command_loop.hpp"
#include "ending_signals.hpp"
#include "paths.hpp"
#include "reads.hpp"

namespace {

bool parse_bound(const char* text, std::uint64_t& bound) {
  std::uint64_t value = 0;
  if (!broker::parse_short_decimal(text, value) || value < 1 ||
      value > broker::largest_file_bound) {
    return false;
  }
  bound = value;
  return true;
}

bool parse_mode(const char* argument, broker::broker_state& state) {
  if (std::strcmp(argument, "--asset-readonly") == 0) {
    state.asset_readonly = true;
    return true;
  }
  return parse_bound(argument, state.file_bound);
}

// Chooses how the run walks its request paths, then walks the root from
// "/" without following any symbolic link.
int open_root(const char* root, broker::broker_state& state) {
  if (root[0] != '/' || strnlen(root, broker::path_max_length + 1) > broker::path_max_length) {
    return -1;
  }
  int top = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top == -1) {
    return -1;
  }
  std::optional<broker::walk_method> walk = broker::choose_walk_method(top);
  if (!walk) {
    close(top);
    return -1;
  }
  state.walk = *walk;
  // The root path is the client's own and may step up with "..", which the
  // one-call open refuses; it alone is always walked one component at a
  // time.
  int root_fd = broker::open_relative(top, root, true, broker::walk_method::components);
  close(top);
  return root_fd;
}

// What a pipe on standard output is widened to in asset mode: one whole
// reply ("OK n" line, header line, chunk) and room to spare.
constexpr int asset_output_pipe_size = 262144;
static_assert(asset_output_pipe_size >= broker::asset_chunk_max + broker::asset_header_room + 32);

// A pipe that holds a whole chunk lets the broker write it in one go while
// the client still reads the one before, instead of waiting for room three
// times a chunk. Only the pipe's capacity changes, and never downwards, so a
// client that made it larger keeps it.
void widen_output_pipe(int fd) {
#if defined(F_GETPIPE_SZ) && defined(F_SETPIPE_SZ)
  int capacity = fcntl(fd, F_GETPIPE_SZ);
  // -1: not a pipe, which has no capacity to change.
  if (capacity == -1 || capacity >= asset_output_pipe_size) {
    return;
  }
  // A refusal (a per-user pipe limit) leaves the pipe as it was; replies
  // then go out in pieces, as through any pipe.
  (void)fcntl(fd, F_SETPIPE_SZ, asset_output_pipe_size);
#else
  (void)fd;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    return 1;
  }
  broker::broker_state state;
  if (argc == 3 && !parse_mode(argv[2], state)) {
    return 1;
  }
  int root_fd = open_root(argv[1], state);
  if (root_fd == -1) {
    return 1;
  }
  // A client that stops reading ends the loop through a failed write, which
  // must not kill the broker before it can exit normally.
  std::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: the temporary file's write then falls short
  // and the request fails cleanly instead of the signal killing the broker
  // with the temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGTERM or SIGINT mid-write ends the broker without leaving its
  // temporary file in the tree.
  if (!broker::remove_temporary_on_ending_signals()) {
    close(root_fd);
    return 1;
  }
  if (state.asset_readonly) {
    widen_output_pipe(STDOUT_FILENO);
  }
  if (!broker::write_reply(STDOUT_FILENO, "READY\n", 6, nullptr, 0)) {
    close(root_fd);
    return 1;
  }
  broker::command_loop(state, root_fd, STDIN_FILENO, STDOUT_FILENO);
  return 0;
}
