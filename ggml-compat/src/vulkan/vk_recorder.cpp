/*
 * Turns tensors into storage-buffer ranges and records compute dispatches over them. bind() splits
 * a tensor's start into an aligned byte offset and a remainder in words; dispatch() writes the
 * ranges into a new descriptor set and adds the remainders of a to d to the pushed offsets. The
 * workgroup counts it takes can come from grid_for(). Nothing is submitted here, so the shaders
 * run only once the command buffer is.
 */
#include "ggml-compat/src/vulkan/vk_recorder.h"

#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/vulkan/vk_memory.h"

#include <algorithm>

namespace ggml_compat::vulkan {

bool Recorder::bind(const ggml_tensor* tensor, uint32_t word_size, Binding& out) const {
  DeviceBuffer* buffer = device_buffer_of(tensor);
  if (buffer == nullptr || &buffer->context() != &context_) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: tensor %s is not in this device's memory\n", tensor->name);
    return false;
  }
  const size_t start = buffer->offset_of(tensor);
  // Vulkan takes only descriptor offsets on its alignment, so the range starts early: with
  // alignment 64, start 100 and 4-byte words, the offset is 64, the lead 36 and word_offset 9.
  const size_t aligned = start / context_.binding_alignment() * context_.binding_alignment();
  const size_t lead = start - aligned;
  const size_t range = std::min(lead + ggml_nbytes(tensor), buffer->size - aligned);
  if (lead % word_size != 0 || range > context_.max_binding_range()) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: tensor %s cannot be bound to a shader\n", tensor->name);
    return false;
  }
  out.buffer = buffer->handle();
  out.offset = aligned;
  // A zero range is invalid in Vulkan; an empty tensor on an aligned start would give one.
  out.range = std::max<size_t>(range, word_size);
  out.word_offset = static_cast<uint32_t>(lead / word_size);
  return true;
}

bool Recorder::dispatch(const char* shader, const Binding& a, const Binding& b, const Binding& c, const Binding& d,
                        const OpParams& params, const uint32_t (&groups)[3], const Binding& e) {
  const DeviceApi& api = context_.api();
  Pipelines& pipelines = context_.pipelines();
  VkPipeline pipeline = pipelines.get(shader);
  // Both failures return before the first vkCmd call, leaving the command buffer as it was.
  if (pipeline == VK_NULL_HANDLE) {
    return false;
  }
  VkDescriptorSetLayout layout = pipelines.set_layout();
  VkDescriptorSetAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate.descriptorPool = pool_;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (api.vkAllocateDescriptorSets(context_.device(), &allocate, &set) != VK_SUCCESS) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: out of descriptor sets\n");
    return false;
  }
  const Binding* bindings[kBindingCount] = {&a, &b, &c, &d, &e};
  VkDescriptorBufferInfo infos[kBindingCount];
  VkWriteDescriptorSet writes[kBindingCount];
  for (uint32_t i = 0; i < kBindingCount; ++i) {
    // The shared layout has five slots and a default Binding has no buffer, so d stands in; d
    // itself must be bound.
    const Binding& binding = bindings[i]->buffer != VK_NULL_HANDLE ? *bindings[i] : d;
    infos[i] = VkDescriptorBufferInfo{binding.buffer, binding.offset, binding.range};
    writes[i] = VkWriteDescriptorSet{};
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  api.vkUpdateDescriptorSets(context_.device(), kBindingCount, writes, 0, nullptr);

  OpParams pushed = params;
  // An unused source keeps its own word_offset of 0, even though its slot holds d's range.
  pushed.a_off += a.word_offset;
  pushed.b_off += b.word_offset;
  pushed.c_off += c.word_offset;
  pushed.d_off += d.word_offset;
  api.vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  api.vkCmdBindDescriptorSets(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines.layout(), 0, 1, &set, 0, nullptr);
  api.vkCmdPushConstants(commands_, pipelines.layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pushed, &pushed);
  api.vkCmdDispatch(commands_, groups[0], groups[1], groups[2]);

  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  // The write bit also orders a later dispatch that overwrites the same memory.
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
  api.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                           &barrier, 0, nullptr, 0, nullptr);
  return true;
}

bool grid_for(uint64_t count, uint32_t per_group, uint32_t (&groups)[3]) {
  constexpr uint64_t kMaxGroups = 65535;
  uint64_t needed = (count + per_group - 1) / per_group;
  // Zero items still get one group; otherwise x would be 0 and the next division would be by zero.
  if (needed == 0) {
    needed = 1;
  }
  const uint64_t x = std::min(needed, kMaxGroups);
  // For count 10000000 and per_group 64, needed is 156250, x 65535 and rest 3: 196605 groups, so
  // the grid can reach past count.
  const uint64_t rest = (needed + x - 1) / x;
  const uint64_t y = std::min(rest, kMaxGroups);
  const uint64_t z = (rest + y - 1) / y;
  if (z > kMaxGroups) {
    return false;
  }
  groups[0] = static_cast<uint32_t>(x);
  groups[1] = static_cast<uint32_t>(y);
  groups[2] = static_cast<uint32_t>(z);
  return true;
}

}  // namespace ggml_compat::vulkan
