// Device memory for tensors: the buffer type of a Vulkan device and its buffers. Tensor data
// pointers in these buffers are offsets from a fixed fake base, never dereferenced; reads and
// writes go through the device context's staging buffer.
#pragma once

#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/vulkan/vk_context.h"

#include <string>

namespace ggml_compat::vulkan {

class DeviceBufferType final : public ggml_backend_buffer_type {
 public:
  DeviceBufferType(Context& context, std::string name) : context_(context), name_(std::move(name)) {}

  const char* name() const override { return name_.c_str(); }
  ggml_backend_buffer_t alloc_buffer(size_t size) override;
  size_t alignment() const override;
  size_t max_size() const override;
  bool is_host() const override { return false; }

  Context& context() const { return context_; }

 private:
  Context& context_;
  std::string name_;
};

class DeviceBuffer final : public ggml_backend_buffer {
 public:
  DeviceBuffer(DeviceBufferType* type, Allocation allocation)
      : ggml_backend_buffer(type, allocation.size), context_(type->context()), allocation_(allocation) {}
  ~DeviceBuffer() override { context_.release(allocation_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void* base() override;
  void set_tensor(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) override;
  void get_tensor(const ggml_tensor* tensor, void* data, size_t offset, size_t bytes) override;
  void memset_tensor(ggml_tensor* tensor, uint8_t value, size_t offset, size_t bytes) override;
  bool copy_tensor(const ggml_tensor* src, ggml_tensor* dst) override;
  void clear(uint8_t value) override;

  Context& context() const { return context_; }
  VkBuffer handle() const { return allocation_.buffer; }
  // Where a tensor of this buffer starts, in bytes from the start of the buffer.
  size_t offset_of(const ggml_tensor* tensor) const;

 private:
  Context& context_;
  Allocation allocation_;
};

// The Vulkan buffer holding a tensor's storage (its own, or its view source's); NULL when the
// tensor lives elsewhere.
DeviceBuffer* device_buffer_of(const ggml_tensor* tensor);

}  // namespace ggml_compat::vulkan
