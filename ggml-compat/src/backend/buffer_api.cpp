// Buffer types, buffers and raw tensor access.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"

#include <cstring>
#include <vector>

namespace ggml_compat::backend {
namespace {

// What a zero-byte allocation gives: a real buffer with no memory.
class ZeroSizeBuffer final : public ggml_backend_buffer {
 public:
  // Keeps the requested buffer type, so name, alignment and host queries on the buffer still work
  // although its size is 0.
  explicit ZeroSizeBuffer(ggml_backend_buffer_type_t type) : ggml_backend_buffer(type, 0) {}
  void* base() override { return nullptr; }
  void set_tensor(ggml_tensor*, const void*, size_t, size_t) override {}
  void get_tensor(const ggml_tensor*, void*, size_t, size_t) override {}
  void memset_tensor(ggml_tensor*, uint8_t, size_t, size_t) override {}
  void clear(uint8_t) override {}
};

// Finds the buffer that holds the tensor's bytes. A view with no buffer of its own falls back to
// the buffer of its view_src; if that is missing too, the call aborts instead of returning null.
ggml_backend_buffer_t storage_buffer(const ggml_tensor* tensor) {
  GGML_ASSERT(tensor != nullptr);
  ggml_backend_buffer_t buffer = tensor->buffer;
  if (buffer == nullptr && tensor->view_src != nullptr) {
    buffer = tensor->view_src->buffer;
  }
  GGML_ASSERT(buffer != nullptr && "tensor buffer not set");
  return buffer;
}

// Aborts unless the tensor has memory and the bytes from offset to offset + size lie inside it.
void check_range(const ggml_tensor* tensor, size_t offset, size_t size) {
  GGML_ASSERT(tensor->data != nullptr && "tensor not allocated");
  const size_t bytes = ggml_nbytes(tensor);
  // Compares against the bytes left, because offset + size could wrap around. For a 64-byte
  // tensor, offset 48 with size 16 passes (16 <= 16) and size 17 aborts; the first test keeps
  // bytes - offset from going below zero.
  GGML_ASSERT(offset <= bytes && size <= bytes - offset && "tensor write out of bounds");
}

// True when both tensors place every element at the same byte offset, so that a plain byte copy is
// enough.
bool same_layout(const ggml_tensor* a, const ggml_tensor* b) {
  if (a->type != b->type) {
    return false;
  }
  for (int i = 0; i < GGML_MAX_DIMS; ++i) {
    // The stride of a dimension of length 1 is ignored, since it is never stepped along: with
    // ne[1] == 1 on both sides, differing nb[1] values still match.
    if (a->ne[i] != b->ne[i] || (a->ne[i] > 1 && a->nb[i] != b->nb[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace ggml_compat::backend

using namespace ggml_compat::backend;

extern "C" {

const char* ggml_backend_buft_name(ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(buft != nullptr);
  return buft->name();
}

ggml_backend_buffer_t ggml_backend_buft_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
  GGML_ASSERT(buft != nullptr);
  try {
    // Zero is handled here because alloc_buffer of a buffer type may rely on size > 0. The caller
    // gets a real buffer, so null always means failure.
    if (size == 0) {
      return new ZeroSizeBuffer(buft);
    }
    ggml_backend_buffer_t buffer = buft->alloc_buffer(size);
    if (buffer == nullptr) {
      ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: cannot allocate a %s buffer of %zu bytes\n", __func__,
                               buft->name(), size);
    }
    return buffer;
  } catch (...) {
    // Reached when the buffer type throws instead of returning null; both kinds of failure look
    // the same to the caller.
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: cannot allocate a %s buffer of %zu bytes\n", __func__,
                             buft->name(), size);
    return nullptr;
  }
}

size_t ggml_backend_buft_get_alignment(ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(buft != nullptr);
  return buft->alignment();
}

size_t ggml_backend_buft_get_max_size(ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(buft != nullptr);
  return buft->max_size();
}

// The result may be larger than ggml_nbytes when a buffer type overrides alloc_size, so placement
// has to reserve this amount.
size_t ggml_backend_buft_get_alloc_size(ggml_backend_buffer_type_t buft, const struct ggml_tensor* tensor) {
  GGML_ASSERT(buft != nullptr && tensor != nullptr);
  return buft->alloc_size(tensor);
}

bool ggml_backend_buft_is_host(ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(buft != nullptr);
  return buft->is_host();
}

ggml_backend_dev_t ggml_backend_buft_get_device(ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(buft != nullptr);
  return buft->device;
}

const char* ggml_backend_buffer_name(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->buft->name();
}

// A null buffer is accepted. Tensors placed in the buffer are not updated here, so their data must
// not be used afterwards.
void ggml_backend_buffer_free(ggml_backend_buffer_t buffer) { delete buffer; }

// A zero-size buffer gives null without asking the implementation, which is why
// ggml_backend_tensor_alloc aborts on such a buffer.
void* ggml_backend_buffer_get_base(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->size == 0 ? nullptr : buffer->base();
}

size_t ggml_backend_buffer_get_size(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->size;
}

enum ggml_status ggml_backend_buffer_init_tensor(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor) {
  GGML_ASSERT(buffer != nullptr && tensor != nullptr);
  buffer->init_tensor(tensor);
  return GGML_STATUS_SUCCESS;
}

size_t ggml_backend_buffer_get_alignment(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->buft->alignment();
}

size_t ggml_backend_buffer_get_max_size(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->buft->max_size();
}

size_t ggml_backend_buffer_get_alloc_size(ggml_backend_buffer_t buffer, const struct ggml_tensor* tensor) {
  GGML_ASSERT(buffer != nullptr && tensor != nullptr);
  return buffer->buft->alloc_size(tensor);
}

void ggml_backend_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
  GGML_ASSERT(buffer != nullptr);
  if (buffer->size > 0) {
    buffer->clear(value);
  }
}

bool ggml_backend_buffer_is_host(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->buft->is_host();
}

void ggml_backend_buffer_set_usage(ggml_backend_buffer_t buffer, enum ggml_backend_buffer_usage usage) {
  GGML_ASSERT(buffer != nullptr);
  // A C caller can pass any integer as the enum, so the range is checked before the value is
  // stored.
  GGML_ASSERT(usage >= GGML_BACKEND_BUFFER_USAGE_ANY && usage <= GGML_BACKEND_BUFFER_USAGE_COMPUTE);
  buffer->set_usage(usage);
}

enum ggml_backend_buffer_usage ggml_backend_buffer_get_usage(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->usage;
}

ggml_backend_buffer_type_t ggml_backend_buffer_get_type(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  return buffer->buft;
}

void ggml_backend_buffer_reset(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  buffer->reset();
}

// The buffer is looked up before the size test, so a tensor without one aborts even for zero
// bytes. Null data and a tensor without memory are tolerated only when size is 0.
void ggml_backend_tensor_set(struct ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
  ggml_backend_buffer_t buffer = storage_buffer(tensor);
  if (size == 0) {
    return;
  }
  GGML_ASSERT(data != nullptr);
  check_range(tensor, offset, size);
  buffer->set_tensor(tensor, data, offset, size);
}

void ggml_backend_tensor_get(const struct ggml_tensor* tensor, void* data, size_t offset, size_t size) {
  ggml_backend_buffer_t buffer = storage_buffer(tensor);
  if (size == 0) {
    return;
  }
  GGML_ASSERT(data != nullptr);
  check_range(tensor, offset, size);
  buffer->get_tensor(tensor, data, offset, size);
}

void ggml_backend_tensor_memset(struct ggml_tensor* tensor, uint8_t value, size_t offset, size_t size) {
  ggml_backend_buffer_t buffer = storage_buffer(tensor);
  if (size == 0) {
    return;
  }
  check_range(tensor, offset, size);
  buffer->memset_tensor(tensor, value, offset, size);
}

// Copies by the cheapest route available: straight from a host source, straight into a host
// destination, by the destination buffer's own copy, or last through a temporary host block. Both
// tensors must already have buffers, even if they hold no bytes.
void ggml_backend_tensor_copy(struct ggml_tensor* src, struct ggml_tensor* dst) {
  GGML_ASSERT(src != nullptr && dst != nullptr);
  GGML_ASSERT(same_layout(src, dst) && "tensor copy needs the same layout");
  if (src == dst) {
    return;
  }
  const size_t bytes = ggml_nbytes(src);
  ggml_backend_buffer_t src_buffer = storage_buffer(src);
  ggml_backend_buffer_t dst_buffer = storage_buffer(dst);
  if (bytes == 0) {
    return;
  }
  check_range(src, 0, bytes);
  check_range(dst, 0, bytes);
  // The CPU can read the source directly, so its data pointer serves as the input of the
  // destination's set_tensor.
  if (src_buffer->buft->is_host()) {
    dst_buffer->set_tensor(dst, src->data, 0, bytes);
  } else if (dst_buffer->buft->is_host()) {
    // Here the destination is the host side, so the source buffer writes straight into its memory.
    src_buffer->get_tensor(src, dst->data, 0, bytes);
  } else if (!dst_buffer->copy_tensor(src, dst)) {
    // Neither side is host memory and the direct copy was declined. The staging block is as large
    // as the whole tensor, and since the function returns nothing, running out of memory aborts.
    try {
      std::vector<uint8_t> staging(bytes);
      src_buffer->get_tensor(src, staging.data(), 0, bytes);
      dst_buffer->set_tensor(dst, staging.data(), 0, bytes);
    } catch (const std::bad_alloc&) {
      GGML_ABORT("out of memory copying tensor %s", src->name);
    }
  }
}

// Places a tensor at an address inside the buffer. The tensor must be unplaced and must not be a
// view; views go through ggml_backend_view_init.
enum ggml_status ggml_backend_tensor_alloc(ggml_backend_buffer_t buffer, struct ggml_tensor* tensor, void* addr) {
  GGML_ASSERT(buffer != nullptr && tensor != nullptr);
  GGML_ASSERT(tensor->buffer == nullptr && tensor->data == nullptr && tensor->view_src == nullptr);
  auto* base = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buffer));
  auto* at = static_cast<uint8_t*>(addr);
  const size_t size = buffer->buft->alloc_size(tensor);
  GGML_ASSERT(at != nullptr && base != nullptr && at >= base);
  // Uses the buffer type's allocation size, so any padding it asks for must fit as well. In a
  // 1024-byte buffer, a tensor at offset 768 may take 256 bytes but not 257.
  GGML_ASSERT(static_cast<size_t>(at - base) <= buffer->size && size <= buffer->size - static_cast<size_t>(at - base));
  // Buffer and data are set before init_tensor, so that the implementation's hook sees the final
  // placement.
  tensor->buffer = buffer;
  tensor->data = addr;
  buffer->init_tensor(tensor);
  return GGML_STATUS_SUCCESS;
}

// Gives a view its place inside the memory of view_src, which must have been placed first.
enum ggml_status ggml_backend_view_init(struct ggml_tensor* tensor) {
  GGML_ASSERT(tensor != nullptr && tensor->view_src != nullptr);
  ggml_tensor* base = tensor->view_src;
  GGML_ASSERT(base->buffer != nullptr && base->data != nullptr);
  // A view that already names the same buffer may be initialized again; one that names a different
  // buffer aborts.
  GGML_ASSERT(tensor->buffer == nullptr || tensor->buffer == base->buffer);
  tensor->buffer = base->buffer;
  // view_offs counts bytes, not elements: an offset of 64 puts the view 64 bytes after the start
  // of its source's data.
  tensor->data = static_cast<uint8_t*>(base->data) + tensor->view_offs;
  tensor->buffer->init_tensor(tensor);
  return GGML_STATUS_SUCCESS;
}

}  // extern "C"
