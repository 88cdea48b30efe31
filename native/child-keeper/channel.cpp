/*
 * Serves the script's calls on a child's socket. Each call first resolves its record, through
 * channel_args or, for closing, only_handle. channel_read keeps the sender's credentials in the
 * record and channel_peer judges them later, so a peer check can succeed only after a read that
 * yielded bytes. Socket errors that a retry cannot cure go through channel_failed, which ends the
 * channel.
 */
#include "channel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "arguments.hpp"
#include "errors.hpp"
#include "faults.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/process_identity.hpp"
#include "platform/quiet_write.hpp"
#include "process.hpp"
#include "values.hpp"

namespace {

// Bounds a single read or write and sizes the read buffer on the stack. The two range messages
// spell the number out, so they must change with it.
constexpr int64_t max_channel_bytes = 65536;

// What "token" carries on Linux: the peer's credentials as the kernel
// attached them to the bytes last read, and the pid version of that process.
// Host byte order.
struct identity_block {
  int32_t pid;
  uint32_t uid;
  uint32_t gid;
  uint32_t reserved;  // zero
  int64_t pidversion;
};
// Four 4-byte fields and one of 8 make 24, so there is no padding and the raw copy in "token"
// holds nothing but these fields.
static_assert(sizeof(identity_block) == 24);

napi_value peer_object(napi_env env, const identity_block& block) {
  napi_value token;
  void* copy = nullptr;
  if (napi_create_buffer_copy(env, sizeof(block), &block, &copy, &token) != napi_ok) {
    return nullptr;
  }
  napi_value object = new_state_object(env, "peer");
  if (object == nullptr || !set_int64(env, object, "pid", block.pid) ||
      !set_int64(env, object, "pidversion", block.pidversion) ||
      !set_property(env, object, "token", token)) {
    return nullptr;
  }
  return object;
}

}  // namespace

child_record* channel_args(napi_env env, napi_callback_info info, napi_value* slot, size_t extra) {
  // Room for the handle and one more argument: take_handle fills extra + 1 entries, so extra must
  // not exceed 1.
  napi_value args[2];
  child_list* list = nullptr;
  child_record* record = take_handle(env, info, extra + 1, args, &list);
  if (record == nullptr) {
    return nullptr;
  }
  if (record->channel_fd < 0) {
    throw_owned_error(env, owned_error::channel);
    return nullptr;
  }
  if (extra == 1) {
    *slot = args[1];
  }
  return record;
}

void channel_failed(napi_env env, child_record* record) {
  close_channel(record);
  throw_owned_error(env, owned_error::channel);
}

napi_value channel_read(napi_env env, napi_callback_info info) {
  napi_value max_value;
  child_record* record = channel_args(env, info, &max_value, 1);
  if (record == nullptr) {
    return nullptr;
  }
  int64_t max_bytes = 0;
  if (napi_get_value_int64(env, max_value, &max_bytes) != napi_ok) {
    throw_argument_error(env, "maxBytes", "not a number");
    return nullptr;
  }
  // The host's conversion drops fractions and turns NaN into 0: 1.9 reads at most one byte, while
  // 0.5 and NaN are refused here.
  if (max_bytes < 1 || max_bytes > max_channel_bytes) {
    throw_argument_error(env, "maxBytes", "not from 1 to 65536");
    return nullptr;
  }
  unsigned char buffer[max_channel_bytes];
  peer_credentials creds{};
  bool known = false;
  ssize_t received;
  do {
    received = receive_with_credentials(record->channel_fd, buffer, static_cast<size_t>(max_bytes),
                                        &creds, &known);
  } while (received < 0 && errno == EINTR);
  if (fault_injected("bare-read")) {
    known = false;
  }

  napi_value result;
  if (received > 0) {
    record->bytes_read += static_cast<uint64_t>(received);
    // Each read that yields bytes replaces the earlier verdict, so one without credentials makes
    // channel_peer refuse again. Empty reads and the end of the stream leave it alone.
    record->peer_known = known ? 1 : 0;
    record->peer = creds;
    void* copy = nullptr;
    if (napi_create_buffer_copy(env, static_cast<size_t>(received), buffer, &copy, &result) !=
        napi_ok) {
      return nullptr;
    }
    return result;
  }
  // At least one byte was asked for, so 0 means the end of the stream. It is told as null, apart
  // from the empty buffer for "nothing yet", and the channel stays open for writing.
  if (received == 0) {
    return napi_get_null(env, &result) == napi_ok ? result : nullptr;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    void* data = nullptr;
    return napi_create_buffer(env, 0, &data, &result) == napi_ok ? result : nullptr;
  }
  channel_failed(env, record);
  return nullptr;
}

napi_value channel_write(napi_env env, napi_callback_info info) {
  napi_value chunk;
  child_record* record = channel_args(env, info, &chunk, 1);
  if (record == nullptr) {
    return nullptr;
  }
  bool is_typedarray = false;
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  // A Node Buffer passes, being a Uint8Array. With this type the element count in length is also
  // the byte count.
  if (napi_is_typedarray(env, chunk, &is_typedarray) != napi_ok || !is_typedarray ||
      napi_get_typedarray_info(env, chunk, &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_uint8_array) {
    throw_argument_error(env, "chunk", "not a Uint8Array");
    return nullptr;
  }
  if (length < 1 || length > static_cast<size_t>(max_channel_bytes) || data == nullptr) {
    throw_argument_error(env, "chunk", "not from 1 to 65536 bytes");
    return nullptr;
  }
  if (record->write_ended != 0) {
    // Refused, not failed: the channel stays open for reading.
    throw_owned_error(env, owned_error::channel);
    return nullptr;
  }
  ssize_t sent;
  do {
    sent = send_without_sigpipe(record->channel_fd, data, length);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    channel_failed(env, record);
    return nullptr;
  }
  napi_value result;
  // The count may fall short of the chunk: if 300 of 1000 bytes were taken, the result is 300 and
  // the caller must send the other 700. A full socket gives 0, not an error.
  if (napi_create_int64(env, sent < 0 ? 0 : sent, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

napi_value channel_peer(napi_env env, napi_callback_info info) {
  child_record* record = channel_args(env, info, nullptr, 0);
  if (record == nullptr) {
    return nullptr;
  }
  // Refusals from here on are returned as values, not thrown, and the first check that fails names
  // the reason.
  if (probe_exit(record->pid).state != probe_state::running) {
    return new_refusal(env, "not_running");
  }
  if (record->bytes_read == 0) {
    return new_refusal(env, "no_frame");
  }
  if (record->peer_known == 0) {
    return new_refusal(env, "not_connected");
  }
  if (record->peer.pid != record->pid) {
    return new_refusal(env, "pid_mismatch");
  }
  // Zeroed first because every byte, the reserved field included, ends up in the token.
  identity_block block{};
  if (!read_pid_version(record->peer.pid, &block.pidversion)) {
    return new_refusal(env, "not_connected");
  }
  if (fault_injected("pid-reused")) {
    block.pidversion++;
  }
  // The pid alone could have passed to another process. If the record holds pid 500 with version
  // 90, a peer 501 has already failed above, and a peer 500 whose version now reads 91 fails here.
  if (block.pidversion != record->pidversion) {
    return new_refusal(env, "pidversion_changed");
  }
  block.pid = record->peer.pid;
  block.uid = record->peer.uid;
  block.gid = record->peer.gid;
  return peer_object(env, block);
}

napi_value channel_end(napi_env env, napi_callback_info info) {
  child_record* record = channel_args(env, info, nullptr, 0);
  if (record == nullptr) {
    return nullptr;
  }
  if (record->write_ended == 0) {
    if (shutdown(record->channel_fd, SHUT_WR) != 0) {
      channel_failed(env, record);
      return nullptr;
    }
    // Set only once the shutdown succeeded; a repeated call then skips it and still gives true.
    // The flag makes channel_write refuse before sending, since a send on the shut side would fail
    // and close the channel before the child's answer is read.
    record->write_ended = 1;
  }
  return boolean_value(env, true);
}

napi_value channel_close(napi_env env, napi_callback_info info) {
  child_list* list = nullptr;
  // Resolved without the open-channel check of channel_args, so closing a channel that has already
  // failed does not throw the channel error.
  child_record* record = only_handle(env, info, &list);
  if (record == nullptr) {
    return nullptr;
  }
  close_channel(record);
  return boolean_value(env, true);
}
