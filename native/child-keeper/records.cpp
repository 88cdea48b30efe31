/*
 * Keeps each environment's child records in a singly linked list and lets JavaScript refer to them
 * without holding a pointer. A handle object wraps a token of list address and serial, and
 * resolving it walks the list for that serial. A handle may therefore outlive its record: once the
 * record is dropped, the lookup finds nothing and throws.
 */
#include "records.hpp"

#include <unistd.h>

#include <atomic>
#include <new>

#include "errors.hpp"
#include "waits.hpp"

namespace {

std::atomic<uint64_t> next_serial{0};

// Fixed for the life of the addon: tags every handle object, tests every one.
constexpr napi_type_tag HANDLE_TAG = {0x6368696c646b6565ULL, 0x7065722d68616e64ULL};

void finalize_token(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  delete static_cast<handle_token*>(data);
}

}  // namespace

uint64_t take_serial() {
  // fetch_add gives the old value, so the first serial is 1 and 0 stays unused. Relaxed order is
  // enough, as only uniqueness matters.
  return next_serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

child_record* new_record() {
  child_record* record = new (std::nothrow) child_record{};
  if (record != nullptr) {
    // Zero is a descriptor: a record that never got a channel must not
    // close standard input when it is freed.
    record->channel_fd = -1;
  }
  return record;
}

void insert_record(child_list* list, child_record* record) {
  record->next = list->head;
  list->head = record;
}

void close_channel(child_record* record) {
  if (record->channel_fd >= 0) {
    close(record->channel_fd);
    // With -1 stored, a second close does nothing and cannot hit a reused descriptor number.
    record->channel_fd = -1;
    channel_waits_closed(record);
  }
}

void free_record(child_record* record) {
  close_channel(record);
  delete record;
}

void drop_record(child_list* list, child_record* record) {
  // Walks the links rather than the records, so that removing the head needs no case of its own.
  for (child_record** link = &list->head; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      break;
    }
  }
  child_waits_dropped(record);
  free_record(record);
}

napi_value new_handle(napi_env env, child_list* list, const child_record* record) {
  handle_token* token = new (std::nothrow) handle_token{list, record->serial};
  if (token == nullptr) {
    return nullptr;
  }
  napi_value object;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_type_tag_object(env, object, &HANDLE_TAG) != napi_ok ||
      napi_wrap(env, object, token, finalize_token, nullptr, nullptr) != napi_ok) {
    // The wrap comes last, so on any failure here no finalizer has taken the token.
    delete token;
    return nullptr;
  }
  return object;
}

child_record* resolve_handle(napi_env env, child_list* list, napi_value value) {
  napi_valuetype type;
  bool tagged = false;
  void* data = nullptr;
  // The tag is checked before unwrapping, because another addon's wrapped object would yield a
  // pointer of a different type.
  if (napi_typeof(env, value, &type) != napi_ok || type != napi_object ||
      napi_check_object_type_tag(env, value, &HANDLE_TAG, &tagged) != napi_ok || !tagged ||
      napi_unwrap(env, value, &data) != napi_ok || data == nullptr) {
    throw_owned_error(env, owned_error::handle);
    return nullptr;
  }
  const handle_token* token = static_cast<const handle_token*>(data);
  if (token->list == list) {
    for (child_record* record = list->head; record != nullptr; record = record->next) {
      if (record->serial == token->serial) {
        if (record->job != nullptr) {
          // Leaves the search for the throw below, as if the record were gone.
          break;
        }
        return record;
      }
    }
  }
  throw_owned_error(env, owned_error::handle);
  return nullptr;
}
