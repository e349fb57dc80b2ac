/*
 * Builds compute pipelines by shader name and keeps them for the life of the context. The
 * constructor makes one descriptor set layout and one pipeline layout, which every pipeline
 * shares, so shaders must fit the same bindings and push constants. get then looks a name up, and
 * on the first request compiles the embedded shader code into a pipeline and stores it.
 */
#include "ggml-compat/src/vulkan/vk_pipelines.h"

#include "ggml-compat/src/backend/log_message.h"
#include "ggml-compat/src/vulkan/shader_table.h"
#include "ggml-compat/src/vulkan/vk_context.h"

namespace ggml_compat::vulkan {

Pipelines::Pipelines(Context& context) : context_(context) {
  const DeviceApi& api = context_.api();
  VkDescriptorSetLayoutBinding bindings[kBindingCount] = {};
  for (uint32_t i = 0; i < kBindingCount; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo set{};
  set.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set.bindingCount = kBindingCount;
  set.pBindings = bindings;
  if (api.vkCreateDescriptorSetLayout(context_.device(), &set, nullptr, &set_layout_) != VK_SUCCESS) {
    set_layout_ = VK_NULL_HANDLE;
    // The pipeline layout is built from the set layout, so there is no point in going on; both
    // handles are then null and the destructor skips them.
    return;
  }
  const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(OpParams)};
  VkPipelineLayoutCreateInfo layout{};
  layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout.setLayoutCount = 1;
  layout.pSetLayouts = &set_layout_;
  layout.pushConstantRangeCount = 1;
  layout.pPushConstantRanges = &push;
  if (api.vkCreatePipelineLayout(context_.device(), &layout, nullptr, &layout_) != VK_SUCCESS) {
    layout_ = VK_NULL_HANDLE;
  }
}

// Needs the device alive and idle, which ~Context sees to by waiting and then destroying this
// object before the device.
Pipelines::~Pipelines() {
  const DeviceApi& api = context_.api();
  for (auto& [name, pipeline] : pipelines_) {
    api.vkDestroyPipeline(context_.device(), pipeline, nullptr);
  }
  if (layout_ != VK_NULL_HANDLE) {
    api.vkDestroyPipelineLayout(context_.device(), layout_, nullptr);
  }
  if (set_layout_ != VK_NULL_HANDLE) {
    api.vkDestroyDescriptorSetLayout(context_.device(), set_layout_, nullptr);
  }
}

VkPipeline Pipelines::get(const char* name) {
  // Held while a pipeline is built, so two threads asking for the same shader build it once and
  // the second finds it stored.
  std::lock_guard lock(mutex_);
  auto found = pipelines_.find(name);
  if (found != pipelines_.end()) {
    return found->second;
  }
  const ShaderCode* code = find_shader(name);
  if (code == nullptr) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: no shader %s in this build\n", name);
    return VK_NULL_HANDLE;
  }
  const DeviceApi& api = context_.api();
  VkShaderModuleCreateInfo module_info{};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the size in bytes: 300 words give 1200.
  module_info.codeSize = code->word_count * sizeof(uint32_t);
  module_info.pCode = code->words;
  VkShaderModule module = VK_NULL_HANDLE;
  if (api.vkCreateShaderModule(context_.device(), &module_info, nullptr, &module) != VK_SUCCESS) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot load shader %s\n", name);
    return VK_NULL_HANDLE;
  }
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.layout = layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const VkResult result = api.vkCreateComputePipelines(context_.device(), VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
  // The module is needed only while the pipeline is created. Destroying it before the result is
  // tested frees it on both paths.
  api.vkDestroyShaderModule(context_.device(), module, nullptr);
  if (result != VK_SUCCESS) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot build the pipeline of shader %s\n", name);
    return VK_NULL_HANDLE;
  }
  // Only successes are stored, so a name that failed is tried again at the next request.
  pipelines_.emplace(name, pipeline);
  return pipeline;
}

}  // namespace ggml_compat::vulkan
