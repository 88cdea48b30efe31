// Observation, membership, group stop, release, commit, rollback and the
// environment's teardown.
#pragma once

#include <node_api.h>

#include "records.hpp"

napi_value observe(napi_env env, napi_callback_info info);
napi_value members(napi_env env, napi_callback_info info);
napi_value stop_group(napi_env env, napi_callback_info info);
napi_value release(napi_env env, napi_callback_info info);
napi_value commit(napi_env env, napi_callback_info info);
napi_value rollback_sync(napi_env env, napi_callback_info info);
// rollbackSync that waits on a thread of the host's pool: a promise of the
// same boolean. Every error rejects it.
napi_value rollback(napi_env env, napi_callback_info info);
napi_value rollback_undelivered(napi_env env, napi_callback_info info);

// The environment's cleanup hook: rolls back every uncommitted child, drops
// every record and frees the list. `data` is the child_list. Node runs it at
// a natural end and when a Worker ends, but not when the main thread ends
// with process.exit() or an uncaught exception.
void env_cleanup(void* data);

// Adds `list` to those that the process's teardown ends, and makes sure that
// teardown runs at exit(): it ends every list whose environment's cleanup
// hook has not run by then. False when the exit handler cannot be installed.
bool track_list(child_list* list);
// Takes `list` back from the process's teardown; false when the teardown
// has it already.
bool untrack_list(child_list* list);

// The one line the addon ever writes to standard error.
void report_teardown_failure();
