// Observation, membership, group stop, release, commit, rollback and the
// environment's teardown.
#pragma once

#include <node_api.h>

napi_value observe(napi_env env, napi_callback_info info);
napi_value members(napi_env env, napi_callback_info info);
napi_value stop_group(napi_env env, napi_callback_info info);
napi_value release(napi_env env, napi_callback_info info);
napi_value commit(napi_env env, napi_callback_info info);
napi_value rollback_sync(napi_env env, napi_callback_info info);
napi_value rollback_undelivered(napi_env env, napi_callback_info info);

// The environment's cleanup hook: rolls back every uncommitted child, drops
// every record and frees the list. `data` is the child_list.
void env_cleanup(void* data);

// The one line the addon ever writes to standard error.
void report_teardown_failure();
