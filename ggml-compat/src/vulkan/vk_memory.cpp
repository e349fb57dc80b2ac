/*
 * Gives tensors memory on a Vulkan device and translates their data pointers into byte offsets.
 * alloc_buffer obtains an Allocation from the context and wraps it in a DeviceBuffer, whose base()
 * is the origin of its tensors' pointers. Reads, writes and fills subtract that origin and pass
 * the buffer handle and offset to the context; having no return value, they report failure in the
 * log.
 */
#include "ggml-compat/src/vulkan/vk_memory.h"

#include "ggml-compat/src/backend/log_message.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ggml_compat::vulkan {
namespace {

// Any non-null address aligned beyond every buffer alignment: tensor data pointers are this
// plus their offset in the buffer.
uint8_t* const kFakeBase = reinterpret_cast<uint8_t*>(uintptr_t{1} << 16);
// A lower bound: a device asking for 16 gets 64, one asking for 256 keeps 256.
constexpr size_t kMinAlignment = 64;

}  // namespace

ggml_backend_buffer_t DeviceBufferType::alloc_buffer(size_t size) {
  if (size > max_size()) {
    return nullptr;
  }
  Allocation allocation;
  if (!context_.allocate_device(size, allocation)) {
    return nullptr;
  }
  auto* buffer = new (std::nothrow) DeviceBuffer(this, allocation);
  // Until a DeviceBuffer exists to release it in its destructor, the allocation belongs to this
  // function.
  if (buffer == nullptr) {
    context_.release(allocation);
  }
  return buffer;
}

size_t DeviceBufferType::alignment() const { return std::max(context_.binding_alignment(), kMinAlignment); }

size_t DeviceBufferType::max_size() const {
  // A reported limit of 0 means none is known, as in Context::allocate.
  return context_.max_allocation() > 0 ? context_.max_allocation() : SIZE_MAX;
}

void* DeviceBuffer::base() { return kFakeBase; }

size_t DeviceBuffer::offset_of(const ggml_tensor* tensor) const {
  // The fake base is 65536, so a data pointer of 65792 gives offset 256.
  return static_cast<size_t>(static_cast<const uint8_t*>(tensor->data) - kFakeBase);
}

void DeviceBuffer::set_tensor(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) {
  if (!context_.write(allocation_.buffer, offset_of(tensor) + offset, data, bytes)) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot write tensor %s\n", tensor->name);
  }
}

void DeviceBuffer::get_tensor(const ggml_tensor* tensor, void* data, size_t offset, size_t bytes) {
  if (!context_.read(allocation_.buffer, offset_of(tensor) + offset, data, bytes)) {
    // The API has no failure value here: give zeros rather than stale memory.
    std::memset(data, 0, bytes);
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot read tensor %s\n", tensor->name);
  }
}

void DeviceBuffer::memset_tensor(ggml_tensor* tensor, uint8_t value, size_t offset, size_t bytes) {
  if (!context_.fill(allocation_.buffer, offset_of(tensor) + offset, bytes, value)) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot fill tensor %s\n", tensor->name);
  }
}

bool DeviceBuffer::copy_tensor(const ggml_tensor* src, ggml_tensor* dst) {
  DeviceBuffer* source = device_buffer_of(src);
  // A copy command needs both buffers on one logical device, hence on one context. With false
  // nothing has been copied.
  if (source == nullptr || &source->context_ != &context_) {
    return false;
  }
  if (!context_.copy(source->handle(), source->offset_of(src), allocation_.buffer, offset_of(dst), ggml_nbytes(src))) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot copy tensor %s\n", src->name);
  }
  return true;
}

void DeviceBuffer::clear(uint8_t value) {
  if (!context_.fill(allocation_.buffer, 0, size, value)) {
    log_message(GGML_LOG_LEVEL_ERROR, "Vulkan: cannot clear a buffer\n");
  }
}

DeviceBuffer* device_buffer_of(const ggml_tensor* tensor) {
  ggml_backend_buffer_t buffer = tensor->buffer;
  if (buffer == nullptr && tensor->view_src != nullptr) {
    buffer = tensor->view_src->buffer;
  }
  // The cast gives null for a buffer of another back end.
  return buffer == nullptr ? nullptr : dynamic_cast<DeviceBuffer*>(buffer);
}

}  // namespace ggml_compat::vulkan
