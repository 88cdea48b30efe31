// Registration: one list per environment, its cleanup hook, and the methods
// in their fixed order: the first thirteen, then rollback and channelEnd,
// then the waits that index.js builds exited and channelReadable on.
#include <node_api.h>

#include <mutex>
#include <new>

#include "channel.hpp"
#include "errors.hpp"
#include "lifecycle.hpp"
#include "records.hpp"
#include "spawn.hpp"
#include "waits.hpp"

namespace {

// Runs `callback` holding its environment's list, so that the process's
// teardown, which may run on another thread, never ends the records under a
// running method. Without callback data the method reports that itself.
template <napi_callback callback>
napi_value holding_list(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr) {
    return callback(env, info);
  }
  std::lock_guard<std::recursive_timed_mutex> hold(static_cast<child_list*>(data)->lock);
  return callback(env, info);
}

template <napi_callback callback>
napi_property_descriptor method(const char* name, child_list* list) {
  return {name, nullptr, holding_list<callback>, nullptr, nullptr, nullptr, napi_enumerable, list};
}

napi_value register_module(napi_env env, napi_value exports) {
  child_list* list = new (std::nothrow) child_list{};
  if (list == nullptr || !track_list(list)) {
    delete list;
    throw_owned_error(env, owned_error::load);
    return nullptr;
  }
  if (napi_add_env_cleanup_hook(env, env_cleanup, list) != napi_ok) {
    // Unless the process's teardown has already taken it.
    if (untrack_list(list)) {
      delete list;
    }
    throw_owned_error(env, owned_error::load);
    return nullptr;
  }
  const napi_property_descriptor methods[] = {
      method<spawn_child>("spawn", list),
      method<observe>("observe", list),
      method<stop_group>("stopGroup", list),
      method<members>("members", list),
      method<release>("release", list),
      method<commit>("commit", list),
      method<rollback_sync>("rollbackSync", list),
      method<rollback_undelivered>("rollbackUndelivered", list),
      method<spawn_channel>("spawnChannel", list),
      method<channel_read>("channelRead", list),
      method<channel_write>("channelWrite", list),
      method<channel_peer>("channelPeer", list),
      method<channel_close>("channelClose", list),
      method<rollback>("rollback", list),
      method<channel_end>("channelEnd", list),
      method<watch_exit>("watchExit", list),
      method<watch_channel>("watchChannel", list),
  };
  // On failure the hook stays registered and frees the list at teardown.
  if (napi_define_properties(env, exports, sizeof(methods) / sizeof(methods[0]), methods) !=
      napi_ok) {
    return nullptr;
  }
  return exports;
}

}  // namespace

extern "C" {

// Type tags need Node-API 8.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return register_module(env, exports);
}
}
