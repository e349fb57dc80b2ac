// The objects behind the back-end handles of ggml-backend.h. A back end (the CPU one here, the
// fake devices of the tests) derives from these interfaces; the C entry points call them.
//
// Everything here is inline or pure virtual so that a library outside libggml (which exports
// only the C API) can derive from it. Implementations must not throw: the entry points turn an
// escaping exception into a failure value where the API has one.
#pragma once

#include "ggml-backend.h"
#include "ggml-compat/src/graph/host_memory.h"
#include "ggml.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct ggml_backend_buffer_type {
  virtual ~ggml_backend_buffer_type() = default;

  virtual const char* name() const = 0;
  // size > 0; NULL when the memory cannot be had.
  virtual ggml_backend_buffer_t alloc_buffer(size_t size) = 0;
  virtual size_t alignment() const = 0;
  virtual size_t max_size() const { return SIZE_MAX; }
  virtual size_t alloc_size(const ggml_tensor* tensor) const { return ggml_nbytes(tensor); }
  // The CPU can read and write the memory directly.
  virtual bool is_host() const = 0;

  ggml_backend_dev_t device = nullptr;
};

struct ggml_backend_buffer {
  ggml_backend_buffer(ggml_backend_buffer_type_t type, size_t bytes) : buft(type), size(bytes) {}
  virtual ~ggml_backend_buffer() = default;

  // NULL for a zero-size buffer.
  virtual void* base() = 0;
  virtual void init_tensor(ggml_tensor* /*tensor*/) {}
  // Offsets are from tensor->data; the entry points have checked the ranges.
  virtual void set_tensor(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) = 0;
  virtual void get_tensor(const ggml_tensor* tensor, void* data, size_t offset, size_t bytes) = 0;
  virtual void memset_tensor(ggml_tensor* tensor, uint8_t value, size_t offset, size_t bytes) = 0;
  // Copies src (in any buffer) into dst (in this one) without a host round trip; false when
  // this buffer cannot, and the caller copies through host memory.
  virtual bool copy_tensor(const ggml_tensor* /*src*/, ggml_tensor* /*dst*/) { return false; }
  virtual void clear(uint8_t value) = 0;
  // Forgets per-tensor state before the tensors are placed again.
  virtual void reset() {}
  virtual void set_usage(ggml_backend_buffer_usage new_usage) { usage = new_usage; }

  ggml_backend_buffer_type_t buft;
  size_t size;
  ggml_backend_buffer_usage usage = GGML_BACKEND_BUFFER_USAGE_ANY;
};

struct ggml_backend {
  explicit ggml_backend(ggml_backend_dev_t dev) : device(dev) {}
  virtual ~ggml_backend() = default;

  virtual const char* name() const = 0;
  // 16 bytes that identify the kind of back end.
  virtual const uint8_t* guid() const = 0;
  virtual ggml_status graph_compute(ggml_cgraph* graph) = 0;
  virtual void synchronize() {}

  ggml_backend_dev_t device;
};

struct ggml_backend_device {
  virtual ~ggml_backend_device() = default;

  virtual const char* name() const = 0;
  virtual const char* description() const = 0;
  virtual void memory(size_t* free, size_t* total) const = 0;
  virtual enum ggml_backend_dev_type type() const = 0;
  virtual ggml_backend_dev_caps caps() const = 0;
  virtual const char* device_id() const { return nullptr; }
  // NULL when the device cannot start a back end.
  virtual ggml_backend_t init_backend(const char* params) = 0;
  virtual ggml_backend_buffer_type_t buffer_type() = 0;
  virtual ggml_backend_buffer_type_t host_buffer_type() { return nullptr; }
  virtual ggml_backend_buffer_t buffer_from_host_ptr(void* /*ptr*/, size_t /*size*/, size_t /*max_tensor_size*/) {
    return nullptr;
  }
  virtual bool supports_op(const ggml_tensor* op) const = 0;
  virtual bool supports_buft(ggml_backend_buffer_type_t buft) const = 0;
  // The device wants this op even though its weights live in host memory.
  virtual bool offload_op(const ggml_tensor* /*op*/) const { return false; }

  ggml_backend_reg_t reg = nullptr;
};

struct ggml_backend_reg {
  virtual ~ggml_backend_reg() = default;

  virtual const char* name() const = 0;
  virtual size_t device_count() const = 0;
  virtual ggml_backend_dev_t device(size_t index) const = 0;
  virtual void* proc_address(const char* /*name*/) const { return nullptr; }
};

namespace ggml_compat::backend {

// A buffer in host memory, owned (freed with the buffer) or borrowed.
class HostMemoryBuffer : public ggml_backend_buffer {
 public:
  HostMemoryBuffer(ggml_backend_buffer_type_t type, void* memory, size_t bytes, bool owned)
      : ggml_backend_buffer(type, bytes), memory_(static_cast<uint8_t*>(memory)), owned_(owned) {}
  ~HostMemoryBuffer() override {
    if (owned_) {
      std::free(memory_);
    }
  }
  HostMemoryBuffer(const HostMemoryBuffer&) = delete;
  HostMemoryBuffer& operator=(const HostMemoryBuffer&) = delete;

  // Owned memory of the given alignment (a power of two), or NULL; a large block on huge pages.
  static void* allocate(size_t bytes, size_t alignment) { return ggml_core::host_memory_alloc(bytes, alignment); }

  void* base() override { return memory_; }
  void set_tensor(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) override {
    std::memcpy(static_cast<uint8_t*>(tensor->data) + offset, data, bytes);
  }
  void get_tensor(const ggml_tensor* tensor, void* data, size_t offset, size_t bytes) override {
    std::memcpy(data, static_cast<const uint8_t*>(tensor->data) + offset, bytes);
  }
  void memset_tensor(ggml_tensor* tensor, uint8_t value, size_t offset, size_t bytes) override {
    std::memset(static_cast<uint8_t*>(tensor->data) + offset, value, bytes);
  }
  bool copy_tensor(const ggml_tensor* src, ggml_tensor* dst) override {
    if (src->buffer == nullptr || !src->buffer->buft->is_host()) {
      return false;
    }
    std::memcpy(dst->data, src->data, ggml_nbytes(src));
    return true;
  }
  void clear(uint8_t value) override {
    if (size > 0) {
      std::memset(memory_, value, size);
    }
  }

 private:
  uint8_t* memory_;
  bool owned_;
};

}  // namespace ggml_compat::backend

// Extensions for test set-ups: remove what ggml_backend_register / ggml_backend_device_register
// added. The objects themselves stay owned by whoever registered them.
extern "C" {
GGML_API void ggml_compat_backend_unregister(ggml_backend_reg_t reg);
GGML_API void ggml_compat_backend_device_unregister(ggml_backend_dev_t device);
}
