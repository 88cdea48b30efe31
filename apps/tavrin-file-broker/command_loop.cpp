#include "command_loop.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "paths.hpp"
#include "reads.hpp"
#include "writes.hpp"

namespace broker {

namespace {

// Blocks until fd is ready for events, as a blocking call would; false when
// it never will. A non-blocking descriptor (a pipe the broker shares with a
// process that set it so) is only empty or full for now, not at its end.
bool wait_for(int fd, short events) {
  struct pollfd wanted {
    fd, events, 0
  };
  for (;;) {
    int ready = poll(&wanted, 1, -1);
    if (ready > 0) {
      return (wanted.revents & POLLNVAL) == 0;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// The request input, buffered here rather than by stdio so that an empty
// non-blocking pipe waits for bytes instead of passing for the end of input.
class input_buffer {
 public:
  explicit input_buffer(int fd) : fd_(fd) {}

  // As fgets: at most size - 1 bytes, up to and including the first line
  // feed, then a NUL. False when not one byte could be read.
  bool read_line(char* line, std::size_t size) {
    std::size_t length = 0;
    while (length + 1 < size) {
      if (start_ == end_ && !fill()) {
        break;
      }
      const unsigned char* from = bytes_ + start_;
      std::size_t room = std::min(size - 1 - length, end_ - start_);
      const void* feed = std::memchr(from, '\n', room);
      std::size_t take =
          feed != nullptr
              ? static_cast<std::size_t>(static_cast<const unsigned char*>(feed) - from) + 1
              : room;
      std::memcpy(line + length, from, take);
      start_ += take;
      length += take;
      if (feed != nullptr) {
        break;
      }
    }
    line[length] = '\0';
    return length > 0;
  }

  // Exactly length bytes, or false when the input ends or fails first.
  bool read_exact(unsigned char* into, std::size_t length) {
    std::size_t done = std::min(length, end_ - start_);
    std::memcpy(into, bytes_ + start_, done);
    start_ += done;
    // What the buffer does not hold goes straight into the payload.
    while (done < length) {
      ssize_t got = read_some(into + done, length - done);
      if (got <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  bool fill() {
    start_ = 0;
    end_ = 0;
    ssize_t got = read_some(bytes_, sizeof bytes_);
    if (got <= 0) {
      return false;
    }
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  // One read of the input: 0 at its end, -1 on an error.
  ssize_t read_some(void* into, std::size_t length) {
    for (;;) {
      ssize_t got = read(fd_, into, length);
      if (got >= 0) {
        return got;
      }
      if (errno == EINTR) {
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(fd_, POLLIN)) {
        return -1;
      }
    }
  }

  int fd_;
  unsigned char bytes_[65536];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Where one run of the loop reads its requests and writes its replies, and
// what it keeps meanwhile.
struct channel {
  broker_state& state;
  int root_fd;
  input_buffer input;
  int output_fd;
  unsigned char* listing;  // listing_size bytes
};

enum class step { go_on, end };

// What a request came to, for the one place that sends it.
struct reply {
  enum class form { none, err, ok };
  // none: the loop ends without a reply (the input cannot be resynchronised).
  form kind = form::err;
  // An "R" or "L" request whose path passed the rules.
  bool judged = false;
  byte_buffer owned;  // the payload's bytes, when the reply holds them
  const unsigned char* payload = nullptr;
  std::size_t length = 0;
};

reply err(bool judged) {
  reply answer;
  answer.judged = judged;
  return answer;
}

reply ok(bool judged, const unsigned char* payload, std::size_t length) {
  reply answer;
  answer.kind = reply::form::ok;
  answer.judged = judged;
  answer.payload = payload;
  answer.length = length;
  return answer;
}

reply ok(bool judged, byte_buffer content) {
  reply answer = ok(judged, content.data.get(), content.length);
  answer.owned = std::move(content);
  return answer;
}

reply no_reply() {
  reply answer;
  answer.kind = reply::form::none;
  return answer;
}

// A reply that could not be written ends the loop where the client can no
// longer be in step with the broker: after anything in asset mode, and after
// any answer to an "R" or "L" whose path passed the rules (every reply with
// a payload is one of these, part of which may have gone out). After the
// other answers (to "W", to an unrecognised command, to a refused path) the
// loop goes on.
bool failure_ends_loop(const channel& io, const reply& answer) {
  return io.state.asset_readonly || answer.judged;
}

// "OK n" and the payload; false when any of it did not go out.
bool send_ok(channel& io, const reply& answer) {
  char header[32];
  int header_length = std::snprintf(header, sizeof header, "OK %zu\n", answer.length);
  if (header_length < 0 || static_cast<std::size_t>(header_length) >= sizeof header) {
    return false;
  }
  return write_reply(io.output_fd, header, static_cast<std::size_t>(header_length), answer.payload,
                     answer.length);
}

step send(channel& io, const reply& answer) {
  if (answer.kind == reply::form::none) {
    return step::end;
  }
  bool written = answer.kind == reply::form::ok ? send_ok(io, answer)
                                                : write_reply(io.output_fd, "ERR\n", 4, nullptr, 0);
  return (written || !failure_ends_loop(io, answer)) ? step::go_on : step::end;
}

reply serve_read(channel& io, const char* path) {
  if (!valid_path(path, false)) {
    return err(false);
  }
  int fd = open_relative(io.root_fd, path, false, io.state.walk);
  if (fd == -1) {
    return err(true);
  }
  byte_buffer content;
  bool read_ok = read_bytes(fd, io.state.file_bound, content);
  close(fd);
  if (!read_ok) {
    return err(true);
  }
  return ok(true, std::move(content));
}

reply serve_list(channel& io, const char* path) {
  if (!valid_path(path, true)) {
    return err(false);
  }
  int fd = open_relative(io.root_fd, path, true, io.state.walk);
  if (fd == -1) {
    return err(true);
  }
  std::size_t length = 0;
  if (!list_directory(fd, io.state.file_bound, io.listing, length)) {
    return err(true);
  }
  return ok(true, io.listing, length);
}

// A "W" length: optional blanks, optional sign, digits and nothing more;
// an empty field is 0. Anything else, or a value out of range, is refused.
bool parse_length(const char* field, std::uint64_t file_bound, std::int64_t& value) {
  if (*field == '\0') {
    value = 0;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(field, &end, 10);
  if (errno != 0 || end == field || *end != '\0') {
    return false;
  }
  if (parsed < -1 || static_cast<std::uint64_t>(parsed < 0 ? 0 : parsed) > file_bound) {
    return false;
  }
  value = parsed;
  return true;
}

// Room for one payload; at least one byte so that an empty one still has
// an address.
std::unique_ptr<unsigned char[]> payload_buffer(std::int64_t length) {
  std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 1;
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]);
}

bool read_payload(channel& io, unsigned char* into, std::int64_t length) {
  if (length <= 0) {
    return true;
  }
  return io.input.read_exact(into, static_cast<std::size_t>(length));
}

reply serve_write(channel& io, char* arguments) {
  char* first_tab = std::strchr(arguments, '\t');
  if (first_tab == nullptr) {
    return no_reply();
  }
  char* second_tab = std::strchr(first_tab + 1, '\t');
  if (second_tab == nullptr) {
    return no_reply();
  }
  *first_tab = '\0';
  *second_tab = '\0';
  std::int64_t expected_length = 0;
  std::int64_t new_length = 0;
  if (!parse_length(first_tab + 1, io.state.file_bound, expected_length) ||
      !parse_length(second_tab + 1, io.state.file_bound, new_length)) {
    return no_reply();
  }
  std::unique_ptr<unsigned char[]> expected = payload_buffer(expected_length);
  std::unique_ptr<unsigned char[]> replacement = payload_buffer(new_length);
  if (!expected || !replacement) {
    return no_reply();
  }
  // Both payloads are consumed before judging, so that a refusal leaves the
  // input at the next request line.
  if (!read_payload(io, expected.get(), expected_length) ||
      !read_payload(io, replacement.get(), new_length)) {
    return no_reply();
  }
  const char* path = arguments;
  bool written = valid_path(path, false) && !(expected_length < 0 && new_length < 0) &&
                 write_bytes(io.state, io.root_fd, path, expected.get(), expected_length,
                             replacement.get(), new_length);
  return written ? ok(false, nullptr, 0) : err(false);
}

// The "A" offset. An offset beyond the largest asset file can never be
// served, so the size limit bounds it too.
bool parse_offset(const char* field, std::uint64_t& offset) {
  std::uint64_t value = 0;
  if (!parse_short_decimal(field, value) || value > asset_size_max) {
    return false;
  }
  offset = value;
  return true;
}

reply serve_asset(channel& io, char* arguments) {
  char* tab = std::strchr(arguments, '\t');
  std::uint64_t offset = 0;
  if (tab == nullptr || !parse_offset(tab + 1, offset)) {
    return err(false);
  }
  *tab = '\0';
  if (!valid_asset_path(arguments)) {
    return err(false);
  }
  byte_buffer payload;
  if (!read_asset(io.state, io.root_fd, arguments, offset, payload)) {
    return err(false);
  }
  return ok(false, std::move(payload));
}

reply serve(channel& io, char* line) {
  char command = line[0];
  bool tab = line[1] == '\t';
  char* arguments = line + 2;
  if (io.state.asset_readonly) {
    return (command == 'A' && tab) ? serve_asset(io, arguments) : err(false);
  }
  if (tab && command == 'W') {
    return serve_write(io, arguments);
  }
  if (tab && command == 'R') {
    return serve_read(io, arguments);
  }
  if (tab && command == 'L') {
    return serve_list(io, arguments);
  }
  return err(false);
}

// One request line without its line feed, or false when the loop must end.
bool read_request_line(channel& io, char* line, unsigned handled) {
  if (!io.input.read_line(line, request_line_size)) {
    return false;
  }
  if (handled >= requests_per_run) {
    return false;
  }
  // strlen stops at an embedded NUL, which then leaves no line feed last.
  std::size_t length = std::strlen(line);
  if (length < 3 || line[length - 1] != '\n') {
    return false;
  }
  line[length - 1] = '\0';
  return true;
}

}  // namespace

bool write_reply(int fd, const void* head, std::size_t head_length, const void* body,
                 std::size_t body_length) {
  struct iovec pieces[2] = {{const_cast<void*>(head), head_length},
                            {const_cast<void*>(body), body_length}};
  struct iovec* next = pieces;
  int left = body_length != 0 ? 2 : 1;
  while (left > 0) {
    ssize_t put = writev(fd, next, left);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    // Full for now, not failed: wait for room rather than cut the reply
    // short or lose it.
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT)) {
        return false;
      }
      continue;
    }
    if (put <= 0) {
      return false;
    }
    std::size_t done = static_cast<std::size_t>(put);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      next++;
      left--;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

bool parse_short_decimal(const char* text, std::uint64_t& value) {
  constexpr std::size_t digits_max = 9;
  std::size_t digits = 0;
  std::uint64_t parsed = 0;
  for (const char* c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9' || ++digits > digits_max) {
      return false;
    }
    parsed = parsed * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (digits == 0) {
    return false;
  }
  value = parsed;
  return true;
}

void command_loop(broker_state& state, int root_fd, int input_fd, int output_fd) {
  unsigned char listing[listing_size];
  channel io{state, root_fd, input_buffer(input_fd), output_fd, listing};
  char line[request_line_size];
  for (unsigned handled = 0; read_request_line(io, line, handled); handled++) {
    if (send(io, serve(io, line)) == step::end) {
      break;
    }
  }
  drop_asset_file(state);
  close(root_fd);
}

}  // namespace broker
