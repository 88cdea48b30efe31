// Registration: one list per environment, its cleanup hook, and the thirteen
// methods in their fixed order.
#include <node_api.h>

#include <new>

#include "channel.hpp"
#include "errors.hpp"
#include "lifecycle.hpp"
#include "records.hpp"
#include "spawn.hpp"

namespace {

napi_property_descriptor method(const char* name, napi_callback callback, child_list* list) {
  return {name, nullptr, callback, nullptr, nullptr, nullptr, napi_enumerable, list};
}

napi_value register_module(napi_env env, napi_value exports) {
  child_list* list = new (std::nothrow) child_list{};
  if (list == nullptr || napi_add_env_cleanup_hook(env, env_cleanup, list) != napi_ok) {
    delete list;
    throw_owned_error(env, owned_error::load);
    return nullptr;
  }
  const napi_property_descriptor methods[] = {
      method("spawn", spawn_child, list),
      method("observe", observe, list),
      method("stopGroup", stop_group, list),
      method("members", members, list),
      method("release", release, list),
      method("commit", commit, list),
      method("rollbackSync", rollback_sync, list),
      method("rollbackUndelivered", rollback_undelivered, list),
      method("spawnChannel", spawn_channel, list),
      method("channelRead", channel_read, list),
      method("channelWrite", channel_write, list),
      method("channelPeer", channel_peer, list),
      method("channelClose", channel_close, list),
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
