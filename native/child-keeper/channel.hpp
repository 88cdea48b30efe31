// The channel methods: raw bytes over the child's descriptor 3, and the
// check that the process at the other end is the very child started.
#pragma once

#include <node_api.h>

#include <cstddef>

#include "records.hpp"

napi_value channel_read(napi_env env, napi_callback_info info);
napi_value channel_write(napi_env env, napi_callback_info info);
napi_value channel_peer(napi_env env, napi_callback_info info);
// Shuts the host's write side: the child reads the end of its stream while
// the host still reads the child's answer. Later writes are refused.
napi_value channel_end(napi_env env, napi_callback_info info);
napi_value channel_close(napi_env env, napi_callback_info info);

// The argument step of read, write and peer: exactly extra + 1 arguments, the
// handle resolved, the channel open. *slot gets the second argument when
// extra is 1. nullptr after throwing.
child_record* channel_args(napi_env env, napi_callback_info info, napi_value* slot, size_t extra);

// Closes the channel for good and throws the channel error.
void channel_failed(napi_env env, child_record* record);
