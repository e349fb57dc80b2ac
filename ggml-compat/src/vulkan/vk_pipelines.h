// Compute pipelines built from the embedded shaders on first use. Every shader shares one layout:
// five storage buffers (a, b, c: sources; d: destination; e: one more source, for attention's
// mask) and the 128-byte block of OpParams as push constants, declared the same way in
// shaders/common.glsl.
#pragma once

#include "ggml-compat/src/vulkan/vk_api.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ggml_compat::vulkan {

class Context;

constexpr uint32_t kBindingCount = 5;

// Shapes in elements, strides and offsets in words of each binding's element type.
struct OpParams {
  uint32_t ne[4] = {1, 1, 1, 1};  // the shape the shader walks (normally the destination's)
  uint32_t a_ne[4] = {1, 1, 1, 1};
  uint32_t a_nb[4] = {};
  uint32_t b_ne[4] = {1, 1, 1, 1};
  uint32_t b_nb[4] = {};
  uint32_t d_nb[4] = {};
  uint32_t a_off = 0, b_off = 0, c_off = 0, d_off = 0;
  float f0 = 0.0f, f1 = 0.0f;
  uint32_t u0 = 0, u1 = 0;
};
static_assert(sizeof(OpParams) == 128, "push constants must fit the guaranteed 128 bytes");

class Pipelines {
 public:
  explicit Pipelines(Context& context);
  ~Pipelines();
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;

  bool ready() const { return layout_ != VK_NULL_HANDLE; }
  VkDescriptorSetLayout set_layout() const { return set_layout_; }
  VkPipelineLayout layout() const { return layout_; }
  // The pipeline of the named shader; VK_NULL_HANDLE when it is not built or cannot be created.
  VkPipeline get(const char* name);

 private:
  Context& context_;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  std::mutex mutex_;
  std::map<std::string, VkPipeline> pipelines_;
};

}  // namespace ggml_compat::vulkan
