// Records the dispatches of one graph into a command buffer: binds tensors as storage-buffer
// ranges, pushes OpParams, and puts a barrier after every dispatch so each node sees the
// writes of the nodes before it.
#pragma once

#include "ggml-compat/src/vulkan/vk_context.h"
#include "ggml-compat/src/vulkan/vk_pipelines.h"
#include "ggml.h"

#include <cstdint>

namespace ggml_compat::vulkan {

// A tensor as a shader sees it: a range of a buffer, and where the tensor starts inside that
// range in words of the element type the shader reads.
struct Binding {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize range = 0;
  uint32_t word_offset = 0;
};

class Recorder {
 public:
  Recorder(Context& context, VkCommandBuffer commands, VkDescriptorPool pool)
      : context_(context), commands_(commands), pool_(pool) {}

  // false when the tensor is not in this device's memory, or cannot be bound (its start not a
  // whole number of words past the binding alignment, or a range over the device limit).
  bool bind(const ggml_tensor* tensor, uint32_t word_size, Binding& out) const;

  // Unused bindings take the destination's. groups: workgroup counts in x, y, z. The offset of
  // e is the shader's business (OpParams has no slot of its own for it).
  bool dispatch(const char* shader, const Binding& a, const Binding& b, const Binding& c, const Binding& d,
                const OpParams& params, const uint32_t (&groups)[3], const Binding& e = Binding{});

  Context& context() const { return context_; }

 private:
  Context& context_;
  VkCommandBuffer commands_;
  VkDescriptorPool pool_;
};

// Workgroup counts covering `count` items of `per_group` each, spread over y and z when x alone
// would exceed the device limit.
bool grid_for(uint64_t count, uint32_t per_group, uint32_t (&groups)[3]);

}  // namespace ggml_compat::vulkan
