#include "ggml-compat/src/vulkan/vk_api.h"

#include <dlfcn.h>

namespace ggml_compat::vulkan {
namespace {

// Like the GPU probe, a missing loader, driver or entry point is silently no device: that is the
// normal state of a machine without a GPU.
InstanceApi* open_instance() {
  void* library = ::dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return nullptr;
  }
  auto get_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(library, "vkGetInstanceProcAddr"));
  auto create =
      get_proc == nullptr ? nullptr : reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
  if (create == nullptr) {
    ::dlclose(library);
    return nullptr;
  }
  VkApplicationInfo application{};
  application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  application.pEngineName = "ggml-compat";
  application.apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 0);
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &application;
  VkInstance instance = VK_NULL_HANDLE;
  if (create(&info, nullptr, &instance) != VK_SUCCESS) {
    ::dlclose(library);
    return nullptr;
  }
  auto* api = new InstanceApi;
  api->instance = instance;
  bool complete = true;
#define GGML_VK_RESOLVE(name)                                          \
  api->name = reinterpret_cast<PFN_##name>(get_proc(instance, #name)); \
  complete = complete && api->name != nullptr;
  GGML_VK_INSTANCE_FUNCTIONS(GGML_VK_RESOLVE)
#undef GGML_VK_RESOLVE
  if (!complete) {
    if (api->vkDestroyInstance != nullptr) {
      api->vkDestroyInstance(instance, nullptr);
    }
    delete api;
    ::dlclose(library);
    return nullptr;
  }
  // The library stays open with the instance: buffers and back ends may outlive static destruction.
  return api;
}

}  // namespace

const InstanceApi* instance_api() {
  static InstanceApi* api = open_instance();
  return api;
}

bool load_device_api(const InstanceApi& instance, VkDevice device, DeviceApi& out) {
  bool complete = true;
#define GGML_VK_RESOLVE(name)                                                           \
  out.name = reinterpret_cast<PFN_##name>(instance.vkGetDeviceProcAddr(device, #name)); \
  complete = complete && out.name != nullptr;
  GGML_VK_DEVICE_FUNCTIONS(GGML_VK_RESOLVE)
#undef GGML_VK_RESOLVE
  return complete;
}

}  // namespace ggml_compat::vulkan
