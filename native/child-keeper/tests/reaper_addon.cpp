// A test-only addon: collects a child behind the addon's back, the way some
// other part of a host could, so that the tests can reach the "lost" paths.
#include <node_api.h>
#include <sys/wait.h>

#include <cerrno>

namespace {

napi_value reap(napi_env env, napi_callback_info info) {
  size_t count = 1;
  napi_value arg;
  int32_t pid = 0;
  napi_value result;
  if (napi_get_cb_info(env, info, &count, &arg, nullptr, nullptr) != napi_ok || count != 1 ||
      napi_get_value_int32(env, arg, &pid) != napi_ok || pid < 2) {
    return nullptr;
  }
  pid_t reaped;
  do {
    reaped = waitpid(pid, nullptr, 0);
  } while (reaped < 0 && errno == EINTR);
  if (napi_get_boolean(env, reaped == pid, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

}  // namespace

extern "C" {
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return NAPI_VERSION;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_property_descriptor method = {"reap",  nullptr,         reap,   nullptr, nullptr,
                                     nullptr, napi_enumerable, nullptr};
  if (napi_define_properties(env, exports, 1, &method) != napi_ok) {
    return nullptr;
  }
  return exports;
}
}
