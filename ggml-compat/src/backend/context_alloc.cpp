// Linear placement (ggml_tallocr_*) and the allocation of every tensor of a no_alloc context,
// split over several buffers when the buffer type caps the size of one allocation.
#include "ggml-compat/src/backend/backend_objects.h"
#include "ggml-compat/src/backend/log_message.h"

#include <algorithm>
#include <new>
#include <vector>

namespace ggml_compat::backend {
namespace {

// Rounds up to a multiple of alignment, which must not be zero but need not be a power of two.
// With alignment 32, 33 becomes 64, 64 stays 64 and 0 stays 0.
size_t pad(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Several buffers of one type seen as one: usage, clearing and freeing reach every part. The
// tensors themselves point into the parts.
class MultiBuffer final : public ggml_backend_buffer {
 public:
  // The base class is initialised first, so total() still sees the full vector before the move
  // empties it. The parts belong to this object from here on.
  MultiBuffer(ggml_backend_buffer_type_t type, std::vector<ggml_backend_buffer_t> parts)
      : ggml_backend_buffer(type, total(parts)), parts_(std::move(parts)) {}
  ~MultiBuffer() override {
    for (ggml_backend_buffer_t part : parts_) {
      ggml_backend_buffer_free(part);
    }
  }
  // A copy would hold the same part pointers and free them a second time in its destructor.
  MultiBuffer(const MultiBuffer&) = delete;
  MultiBuffer& operator=(const MultiBuffer&) = delete;

  // Only the first part's address. The parts are separate allocations, so base() plus the total
  // size does not describe one continuous range. parts_ must not be empty.
  void* base() override { return parts_.front()->base(); }
  // Tensors live in the parts, whose own methods are used for them.
  void set_tensor(ggml_tensor* tensor, const void* data, size_t offset, size_t bytes) override {
    // tensor->buffer is the part the tensor was placed in, not this object, so the call does not
    // come back here.
    tensor->buffer->set_tensor(tensor, data, offset, bytes);
  }
  void get_tensor(const ggml_tensor* tensor, void* data, size_t offset, size_t bytes) override {
    tensor->buffer->get_tensor(tensor, data, offset, bytes);
  }
  void memset_tensor(ggml_tensor* tensor, uint8_t value, size_t offset, size_t bytes) override {
    tensor->buffer->memset_tensor(tensor, value, offset, bytes);
  }
  void clear(uint8_t value) override {
    for (ggml_backend_buffer_t part : parts_) {
      ggml_backend_buffer_clear(part, value);
    }
  }
  void reset() override {
    for (ggml_backend_buffer_t part : parts_) {
      part->reset();
    }
  }
  void set_usage(ggml_backend_buffer_usage new_usage) override {
    // The object keeps its own copy of the usage as well, so that reading the field here agrees
    // with the parts.
    usage = new_usage;
    for (ggml_backend_buffer_t part : parts_) {
      part->set_usage(new_usage);
    }
  }

 private:
  // Static because it runs while the base class is being built, before parts_ exists.
  static size_t total(const std::vector<ggml_backend_buffer_t>& parts) {
    size_t sum = 0;
    for (ggml_backend_buffer_t part : parts) {
      sum += part->size;
    }
    return sum;
  }

  std::vector<ggml_backend_buffer_t> parts_;
};

// One future buffer: the tensors that go into it, in context order, and the sum of their padded
// sizes.
struct Chunk {
  std::vector<ggml_tensor*> tensors;
  size_t size = 0;
};

// Tensors that need space, grouped into chunks of at most the type's maximum size. false when
// one tensor alone is larger than that.
bool plan_chunks(ggml_context* ctx, ggml_backend_buffer_type_t buft, std::vector<Chunk>& chunks) {
  const size_t alignment = buft->alignment();
  const size_t max_size = buft->max_size();
  // Starting with one empty chunk keeps back() valid in the loop. A context where nothing needs
  // space therefore yields a single chunk of size 0, not an empty list.
  chunks.assign(1, Chunk{});
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    // Tensors that already have data keep their place, and views use the memory of their source,
    // so neither adds to a chunk.
    if (t->data != nullptr || t->view_src != nullptr) {
      continue;
    }
    // Padded the same way ggml_tallocr_alloc advances its offset, so the chunk size matches what
    // placement will consume.
    const size_t size = pad(buft->alloc_size(t), alignment);
    if (size > max_size) {
      log_message(GGML_LOG_LEVEL_ERROR, "%s: tensor %s needs %zu bytes, more than the %zu a %s buffer can hold\n",
                  "ggml_backend_alloc_ctx_tensors", t->name, size, max_size, buft->name());
      return false;
    }
    // Greedy: once a chunk is closed, no later tensor goes back to it. With a maximum of 128 and
    // sizes 64, 96 and 32, 64 + 96 exceeds 128 and opens a second chunk, where 96 + 32 = 128 still
    // fits.
    if (chunks.back().size + size > max_size) {
      chunks.emplace_back();
    }
    chunks.back().tensors.push_back(t);
    chunks.back().size += size;
  }
  return true;
}

// Plans first, then creates and fills one buffer per chunk, then attaches the views. A null result
// means either a failure, which has been logged, or that no tensor needed space, which has not.
ggml_backend_buffer_t alloc_ctx_tensors(ggml_context* ctx, ggml_backend_buffer_type_t buft) {
  std::vector<Chunk> chunks;
  if (!plan_chunks(ctx, buft, chunks)) {
    return nullptr;
  }
  size_t total = 0;
  for (const Chunk& chunk : chunks) {
    total += chunk.size;
  }
  if (total == 0) {
    return nullptr;  // nothing needed space
  }

  std::vector<ggml_backend_buffer_t> parts;
  for (const Chunk& chunk : chunks) {
    ggml_backend_buffer_t part = ggml_backend_buft_alloc_buffer(buft, chunk.size);
    if (part == nullptr) {
      log_message(GGML_LOG_LEVEL_ERROR, "%s: cannot allocate a %s buffer of %zu bytes\n",
                  "ggml_backend_alloc_ctx_tensors", buft->name(), chunk.size);
      // All or nothing: the buffers made for earlier chunks are released before giving up.
      for (ggml_backend_buffer_t allocated : parts) {
        ggml_backend_buffer_free(allocated);
      }
      return nullptr;
    }
    parts.push_back(part);
    // Each part gets its own linear allocator starting at offset 0, and the tensors go in the
    // order in which they were planned.
    ggml_tallocr talloc = ggml_tallocr_new(part);
    for (ggml_tensor* t : chunk.tensors) {
      ggml_tallocr_alloc(&talloc, t);
    }
  }
  // A second pass, because a view can be set up only when its source has a buffer. Views that
  // already have a buffer, or whose source has none, are left alone.
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    if (t->view_src != nullptr && t->buffer == nullptr && t->view_src->buffer != nullptr) {
      ggml_backend_view_init(t);
    }
  }
  // The common case needs no wrapper: the caller gets the real buffer. Otherwise the wrapper takes
  // over the parts, and freeing it frees them.
  if (parts.size() == 1) {
    return parts.front();
  }
  return new MultiBuffer(buft, std::move(parts));
}

}  // namespace
}  // namespace ggml_compat::backend

extern "C" {

// Caches the base address and alignment of the buffer; the allocator does not own the buffer,
// which must outlive it.
struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer != nullptr);
  ggml_tallocr talloc{};
  talloc.buffer = buffer;
  talloc.base = ggml_backend_buffer_get_base(buffer);
  talloc.alignment = ggml_backend_buffer_get_alignment(buffer);
  talloc.offset = 0;
  return talloc;
}

enum ggml_status ggml_tallocr_alloc(struct ggml_tallocr* talloc, struct ggml_tensor* tensor) {
  GGML_ASSERT(talloc != nullptr && tensor != nullptr);
  const size_t size = ggml_backend_buffer_get_alloc_size(talloc->buffer, tensor);
  const size_t capacity = ggml_backend_buffer_get_size(talloc->buffer);
  // Comparing with capacity - offset avoids overflow in offset + size, and the first test keeps
  // that subtraction from wrapping. Padding can push the offset past the end: a 40-byte tensor in
  // a 40-byte buffer with alignment 32 leaves the offset at 64.
  if (talloc->offset > capacity || size > capacity - talloc->offset) {
    GGML_ABORT("%s: not enough space in the buffer for tensor %s (needed %zu, available %zu)", __func__, tensor->name,
               size, capacity - std::min(capacity, talloc->offset));
  }
  void* addr = static_cast<uint8_t*>(talloc->base) + talloc->offset;
  // Advancing by the padded size keeps the next tensor's offset a multiple of the alignment.
  talloc->offset += ggml_compat::backend::pad(size, talloc->alignment);
  return ggml_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// Runs the same planning as the real allocation without creating a buffer. The result is the sum
// over all chunks, and 0 also stands for a tensor too large for the buffer type.
size_t ggml_backend_alloc_ctx_tensors_from_buft_size(struct ggml_context* ctx, ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(ctx != nullptr && buft != nullptr);
  GGML_ASSERT(ggml_get_no_alloc(ctx) && "the context must be created with no_alloc = true");
  try {
    std::vector<ggml_compat::backend::Chunk> chunks;
    if (!ggml_compat::backend::plan_chunks(ctx, buft, chunks)) {
      return 0;
    }
    size_t total = 0;
    for (const auto& chunk : chunks) {
      total += chunk.size;
    }
    return total;
  } catch (const std::bad_alloc&) {
    GGML_ABORT("out of memory");
  }
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context* ctx,
                                                               ggml_backend_buffer_type_t buft) {
  GGML_ASSERT(ctx != nullptr && buft != nullptr);
  GGML_ASSERT(ggml_get_no_alloc(ctx) && "the context must be created with no_alloc = true");
  try {
    // std::bad_alloc from the vectors or the wrapper is turned into a null result, so it does not
    // cross the C interface.
    return ggml_compat::backend::alloc_ctx_tensors(ctx, buft);
  } catch (const std::bad_alloc&) {
    ggml_compat::log_message(GGML_LOG_LEVEL_ERROR, "%s: out of memory\n", __func__);
    return nullptr;
  }
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context* ctx, ggml_backend_t backend) {
  return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}

}  // extern "C"
