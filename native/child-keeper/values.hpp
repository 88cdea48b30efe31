// Small builders for the plain result objects of the methods. Each gives
// false when the host fails, and never throws.
#pragma once

#include <node_api.h>

#include <cstdint>

// Each defines an own enumerable data property; none runs JavaScript.
bool set_property(napi_env env, napi_value object, const char* name, napi_value value);
bool set_string(napi_env env, napi_value object, const char* name, const char* text);
bool set_int64(napi_env env, napi_value object, const char* name, int64_t number);
bool set_null(napi_env env, napi_value object, const char* name);

// A new object {"state": state}, or nullptr.
napi_value new_state_object(napi_env env, const char* state);

// A new object {"state": "refused", "reason": reason}, or nullptr.
napi_value new_refusal(napi_env env, const char* reason);

napi_value boolean_value(napi_env env, bool value);
