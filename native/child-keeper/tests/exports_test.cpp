// The addon's two exports, looked up the way a host loader does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

TEST(Exports, DeclaresNodeApiVersion8AndRegisters) {
  const char* path = std::getenv("CHILD_KEEPER_ADDON");
  ASSERT_NE(path, nullptr) << "CHILD_KEEPER_ADDON names the built addon";
  // Lazy binding: the Node-API functions are only there inside a host.
  void* addon = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(addon, nullptr) << dlerror();
  auto version =
      reinterpret_cast<int32_t (*)()>(dlsym(addon, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(dlsym(addon, "napi_register_module_v1"), nullptr);
  EXPECT_EQ(dlsym(addon, "rollback_blocking"), nullptr) << "nothing else is exported";
  dlclose(addon);
}

}  // namespace
