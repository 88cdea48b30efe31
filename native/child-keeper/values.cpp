#include "values.hpp"

bool set_property(napi_env env, napi_value object, const char* name, napi_value value) {
  // Defined, not assigned: an assignment would run a setter that the host
  // put on Object.prototype, and with it JavaScript that may call back into
  // the addon while a record is half made.
  const napi_property_descriptor property = {
      name, nullptr, nullptr, nullptr, nullptr, value, napi_default_jsproperty, nullptr};
  return napi_define_properties(env, object, 1, &property) == napi_ok;
}

bool set_string(napi_env env, napi_value object, const char* name, const char* text) {
  napi_value value;
  return napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value) == napi_ok &&
         set_property(env, object, name, value);
}

bool set_int64(napi_env env, napi_value object, const char* name, int64_t number) {
  napi_value value;
  return napi_create_int64(env, number, &value) == napi_ok &&
         set_property(env, object, name, value);
}

bool set_null(napi_env env, napi_value object, const char* name) {
  napi_value value;
  return napi_get_null(env, &value) == napi_ok && set_property(env, object, name, value);
}

napi_value new_state_object(napi_env env, const char* state) {
  napi_value object;
  if (napi_create_object(env, &object) != napi_ok || !set_string(env, object, "state", state)) {
    return nullptr;
  }
  return object;
}

napi_value new_refusal(napi_env env, const char* reason) {
  napi_value object = new_state_object(env, "refused");
  if (object == nullptr || !set_string(env, object, "reason", reason)) {
    return nullptr;
  }
  return object;
}

napi_value boolean_value(napi_env env, bool value) {
  napi_value result;
  if (napi_get_boolean(env, value, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}
