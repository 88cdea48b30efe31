// Starting owned children: argument copies, the descriptor layout, the start
// itself, the child's identity, input delivery and the rollback of a start
// that failed after its record was inserted.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "records.hpp"

// The two methods: spawn(file, argv, environment, input) and
// spawnChannel(file, argv, environment, input).
napi_value spawn_child(napi_env env, napi_callback_info info);
napi_value spawn_channel(napi_env env, napi_callback_info info);

// The whole start; the result object with "handle" and "pid", or nullptr
// after throwing.
napi_value spawn_record(napi_env env, napi_callback_info info, bool channel);

// The UTF-8 copy of a string value of at most 65536 bytes without an
// embedded NUL. nullptr, or why the value is refused.
const char* copy_string(napi_env env, napi_value value, std::string* copy);

// Copies of the `min` to 4096 strings of an array. nullptr, or why the value
// is refused; *entry is then the refused entry's index, or -1 for the array.
const char* copy_vector(napi_env env, napi_value value, uint32_t min,
                        std::vector<std::string>* copies, int64_t* entry);

// Makes sure the descriptor in *slot is above 3, so that the file actions
// that set up 0 to 3 cannot overwrite it.
bool raise_fd(int* slot);

// Rolls back a child whose start failed after its record was inserted, and
// throws the spawn error, or the cleanup error when the rollback failed.
void fail_undelivered(napi_env env, child_list* list, child_record* record);
