// The argument convention every method but rollbackUndelivered follows:
// exactly the method's number of arguments, and the environment's list as
// callback data; the handle, when there is one, is the first argument.
#pragma once

#include <node_api.h>

#include <cstddef>

#include "records.hpp"

inline constexpr size_t max_arguments = 4;

// Fills args[0..count) and *list; false after throwing the argument error.
bool take_arguments(napi_env env, napi_callback_info info, size_t count, napi_value* args,
                    child_list** list);

// take_arguments, then the first argument resolved as a handle; nullptr after
// throwing the argument or the handle error.
child_record* take_handle(napi_env env, napi_callback_info info, size_t count, napi_value* args,
                          child_list** list);

// The record of a method whose only argument is the handle; nullptr after
// throwing.
child_record* only_handle(napi_env env, napi_callback_info info, child_list** list);
