/*
 * Unpacks a callback's arguments in layers: take_arguments checks their number and takes the list
 * from the callback data, take_handle resolves the first one against that list, and only_handle
 * does this for a lone handle.
 */
#include "arguments.hpp"

#include <cstdio>

#include "errors.hpp"

bool take_arguments(napi_env env, napi_callback_info info, size_t count, napi_value* args,
                    child_list** list) {
  napi_value room[max_arguments];
  // The host reports the number actually passed, even beyond the room.
  size_t passed = max_arguments;
  void* data = nullptr;
  if (count > max_arguments ||
      napi_get_cb_info(env, info, &passed, room, nullptr, &data) != napi_ok || data == nullptr) {
    throw_owned_error(env, owned_error::argument);
    return false;
  }
  // Surplus arguments are refused too: three passed where one is expected gives "expected 1, got
  // 3".
  if (passed != count) {
    char reason[64];
    std::snprintf(reason, sizeof(reason), "expected %zu, got %zu", count, passed);
    throw_argument_error(env, "arguments", reason);
    return false;
  }
  // The host may fill all four slots of room, so copying just count entries lets only_handle pass
  // an array of one.
  for (size_t i = 0; i < count; i++) {
    args[i] = room[i];
  }
  *list = static_cast<child_list*>(data);
  return true;
}

child_record* take_handle(napi_env env, napi_callback_info info, size_t count, napi_value* args,
                          child_list** list) {
  if (count < 1 || !take_arguments(env, info, count, args, list)) {
    return nullptr;
  }
  return resolve_handle(env, *list, args[0]);
}

child_record* only_handle(napi_env env, napi_callback_info info, child_list** list) {
  napi_value args[1];
  return take_handle(env, info, 1, args, list);
}
