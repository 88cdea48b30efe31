// The per-environment list of child records, the handle objects that stand
// for records in JavaScript, and their resolution.
#pragma once

#include <node_api.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "platform/peer_credentials.hpp"

struct rollback_job;
struct env_waits;

struct child_record {
  uint64_t serial;      // from next_serial; never 0
  int32_t pid;          // 2 or more
  uint32_t committed;   // 1 once commit succeeded
  uint8_t delivered;    // 1 once the spawn result is complete
  int32_t channel_fd;   // parent end of the channel, -1 when none
  int64_t pidversion;   // start time of the child, 0 for spawn
  uint64_t bytes_read;  // bytes received on the channel
  child_record* next;   // the next older record
  // Credentials the kernel attached to the bytes last read from the channel.
  uint8_t peer_known;
  peer_credentials peer;
  // 1 once channelEnd shut the host's write side; reads go on.
  uint8_t write_ended;
  // The asynchronous rollback in flight, or nullptr. While there is one the
  // handle resolves to nothing, so that no other call collects the child
  // that the rollback's thread is killing by its pid.
  rollback_job* job;
  // The environment's waits once a wait named this record (waits.hpp).
  env_waits* waits;
};

// One per environment: the head of its list, newest first. Its address
// identifies the environment.
struct child_list {
  child_record* head;
  // Held by every method while it runs and by the teardown at exit(), which
  // runs on whichever thread called exit(), not always the environment's.
  // Recursive, as a method may run JavaScript that calls the addon again.
  // Timed, so that the teardown at exit() waits for such a call only so long.
  std::recursive_timed_mutex lock;
  // The next list whose teardown has not begun; see lifecycle.hpp.
  child_list* next_live;
  // The waiting thread and its waits, made at the first wait (waits.hpp).
  env_waits* waits;
};

// What a handle object owns: the list that made it and its record's serial.
struct handle_token {
  child_list* list;
  uint64_t serial;
};

// The next serial, shared by every environment of the process.
uint64_t take_serial();

// A zeroed record without a channel, or nullptr.
child_record* new_record();
void insert_record(child_list* list, child_record* record);
// Unlinks the record from its list and frees it, closing its channel.
void drop_record(child_list* list, child_record* record);
// Frees a record that is in no list, closing its channel.
void free_record(child_record* record);
void close_channel(child_record* record);

// A new empty object tagged and wrapping a token for `record`; nullptr when
// the host fails (the token is freed unless the object already owns it).
napi_value new_handle(napi_env env, child_list* list, const child_record* record);

// The record `value` stands for, or nullptr after throwing the handle error.
child_record* resolve_handle(napi_env env, child_list* list, napi_value value);
