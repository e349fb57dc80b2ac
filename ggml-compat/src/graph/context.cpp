// Contexts: one memory pool holding tensor headers, tensor data and graphs back to back.
#include "ggml-compat/src/graph/host_memory.h"
#include "ggml-compat/src/graph/logging.h"
#include "ggml-compat/src/graph/tensor_impl.h"

#include <cstdlib>
#include <new>

using namespace ggml_core;

namespace ggml_core {

// Appends an object to the end of the pool: a header, then its payload. Objects are never freed
// one by one, so the end of the last object is also the next free byte. Running out of space
// aborts instead of returning null, so callers need no check.
ggml_object* new_object(ggml_context* ctx, ObjectType type, size_t size) {
  const size_t cur_end = ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
  // The payload is rounded up so that the next header starts aligned. If GGML_MEM_ALIGN were 16, a
  // request for 100 bytes would take 112.
  const size_t size_needed = GGML_PAD(size, GGML_MEM_ALIGN);
  if (cur_end + kObjectSize + size_needed > ctx->mem_size) {
    GGML_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n", __func__,
                  cur_end + kObjectSize + size_needed, ctx->mem_size);
    GGML_ABORT("not enough space in the context's memory pool");
  }
  char* base = static_cast<char*>(ctx->mem_buffer);
  auto* obj = reinterpret_cast<ggml_object*>(base + cur_end);
  // Offsets count from the start of the pool and point at the payload, past the header.
  // ggml_get_next_tensor relies on this fixed distance to get back to the header.
  obj->offs = cur_end + kObjectSize;
  obj->size = size_needed;
  obj->next = nullptr;
  obj->type = type;
  if (ctx->objects_end != nullptr) {
    ctx->objects_end->next = obj;
  } else {
    ctx->objects_begin = obj;
  }
  ctx->objects_end = obj;
  ++ctx->n_objects;
  return obj;
}

// All tensors of a context are created here. Given a view_src, the tensor borrows that memory;
// without one, it gets its own data in the pool unless the context has no_alloc set. Trailing
// dimensions that are not given become 1.
ggml_tensor* new_tensor_impl(ggml_context* ctx, ggml_type type, int n_dims, const int64_t* ne, ggml_tensor* view_src,
                             size_t view_offs) {
  GGML_ASSERT(ctx != nullptr);
  GGML_ASSERT(type_is_valid(type));
  GGML_ASSERT(n_dims >= 1 && n_dims <= GGML_MAX_DIMS);
  for (int i = 0; i < n_dims; ++i) {
    GGML_ASSERT(ne[i] >= 0);
  }

  // a view of a view points at the base that owns the memory
  if (view_src != nullptr && view_src->view_src != nullptr) {
    // The offset must be added before view_src is replaced, since the next line loses the
    // intermediate view. Views therefore never chain: view_src is always the owner and view_offs
    // counts from its start.
    view_offs += view_src->view_offs;
    view_src = view_src->view_src;
  }

  int64_t shape[GGML_MAX_DIMS] = {1, 1, 1, 1};
  for (int i = 0; i < n_dims; ++i) {
    shape[i] = ne[i];
  }
  // The first dimension goes through ggml_row_size because block types store several elements per
  // unit. For F32 and {3,2}, this gives 12 bytes per row and 24 in all.
  size_t data_size = ggml_row_size(type, shape[0]);
  for (int i = 1; i < GGML_MAX_DIMS; ++i) {
    data_size *= static_cast<size_t>(shape[i]);
  }
  // The offset is already relative to the owner here, so it is compared with the owner's size. An
  // empty view passes at any offset.
  GGML_ASSERT(view_src == nullptr || data_size == 0 || data_size + view_offs <= ggml_nbytes(view_src));

  const size_t alloc_size = (view_src == nullptr && !ctx->no_alloc) ? data_size : 0;
  ggml_object* obj = new_object(ctx, kObjectTensor, GGML_TENSOR_SIZE + alloc_size);
  auto* result = reinterpret_cast<ggml_tensor*>(static_cast<char*>(ctx->mem_buffer) + obj->offs);
  // Clears only the header, so the name, parameters and sources start out empty. The data area
  // behind it is left uninitialised.
  std::memset(static_cast<void*>(result), 0, sizeof *result);

  result->type = type;
  for (int i = 0; i < GGML_MAX_DIMS; ++i) {
    result->ne[i] = shape[i];
  }
  // Strides are in bytes. nb[0] is the size of one block, and nb[1] counts blocks, not elements: a
  // type with 32 elements per block and a row of 64 gives nb[1] = 2 * nb[0]. For F32 and {3,2},
  // the strides are 4, 12, 24 and 24.
  result->nb[0] = ggml_type_size(type);
  result->nb[1] = result->nb[0] * static_cast<size_t>(shape[0] / ggml_blck_size(type));
  for (int i = 2; i < GGML_MAX_DIMS; ++i) {
    result->nb[i] = result->nb[i - 1] * static_cast<size_t>(shape[i - 1]);
  }
  result->op = GGML_OP_NONE;
  result->view_src = view_src;
  result->view_offs = view_offs;
  if (view_src != nullptr) {
    result->buffer = view_src->buffer;
    // A view of an owner that has no data yet also gets a null pointer; buffer and data are taken
    // over only at this moment.
    result->data = view_src->data != nullptr ? static_cast<char*>(view_src->data) + view_offs : nullptr;
  } else if (alloc_size > 0) {
    // The data directly follows the tensor struct within the same object. With no_alloc or an
    // empty shape, data stays null.
    result->data = result + 1;
  }
  return result;
}

}  // namespace ggml_core

extern "C" {

// Pool space one tensor takes without its data, for callers working out mem_size.
size_t ggml_tensor_overhead(void) { return kObjectSize + GGML_TENSOR_SIZE; }

// Returns null if either allocation fails. The caller may supply the pool, in which case it must
// be aligned and must outlive the context.
struct ggml_context* ggml_init(struct ggml_init_params params) {
  if (params.mem_size == 0) {
    params.mem_size = GGML_MEM_ALIGN;
  }
  auto* ctx = new (std::nothrow) ggml_context{};
  if (ctx == nullptr) {
    GGML_LOG_ERROR("%s: failed to allocate the context\n", __func__);
    return nullptr;
  }
  // A caller's size is used as given, because rounding it up would claim bytes past the end of the
  // buffer.
  ctx->mem_size = params.mem_buffer != nullptr ? params.mem_size : GGML_PAD(params.mem_size, GGML_MEM_ALIGN);
  ctx->no_alloc = params.no_alloc;
  if (params.mem_buffer != nullptr) {
    GGML_ASSERT(reinterpret_cast<uintptr_t>(params.mem_buffer) % GGML_MEM_ALIGN == 0);
    ctx->mem_buffer = params.mem_buffer;
    ctx->mem_buffer_owned = false;
  } else {
    // 64 so that data placed by kernels can use any vector width
    ctx->mem_buffer = ggml_core::host_memory_alloc(ctx->mem_size, 64);
    if (ctx->mem_buffer == nullptr) {
      GGML_LOG_ERROR("%s: failed to allocate %zu bytes\n", __func__, ctx->mem_size);
      // The context struct already exists at this point and would leak if it were not deleted
      // here.
      delete ctx;
      return nullptr;
    }
    ctx->mem_buffer_owned = true;
  }
  ggml_time_init();
  return ctx;
}

// Forgets all objects but keeps the pool and its size. Tensor pointers obtained earlier must no
// longer be used, as new objects will be written over them.
void ggml_reset(struct ggml_context* ctx) {
  if (ctx == nullptr) {
    return;
  }
  ctx->n_objects = 0;
  ctx->objects_begin = nullptr;
  ctx->objects_end = nullptr;
}

void ggml_free(struct ggml_context* ctx) {
  if (ctx == nullptr) {
    return;
  }
  // A pool supplied by the caller stays the caller's to release; only one allocated by ggml_init
  // is freed.
  if (ctx->mem_buffer_owned) {
    std::free(ctx->mem_buffer);
  }
  delete ctx;
}

size_t ggml_used_mem(const struct ggml_context* ctx) {
  return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
}

bool ggml_get_no_alloc(struct ggml_context* ctx) { return ctx->no_alloc; }

// Affects only tensors created afterwards; existing ones keep their data.
void ggml_set_no_alloc(struct ggml_context* ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }

void* ggml_get_mem_buffer(const struct ggml_context* ctx) { return ctx->mem_buffer; }

size_t ggml_get_mem_size(const struct ggml_context* ctx) { return ctx->mem_size; }

// Walks all tensors, including views, which count with their own size. A context without tensors
// gives 0.
size_t ggml_get_max_tensor_size(const struct ggml_context* ctx) {
  size_t max_size = 0;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    const size_t bytes = ggml_nbytes(t);
    max_size = bytes > max_size ? bytes : max_size;
  }
  return max_size;
}

struct ggml_tensor* ggml_new_tensor(struct ggml_context* ctx, enum ggml_type type, int n_dims, const int64_t* ne) {
  return new_tensor_impl(ctx, type, n_dims, ne, nullptr, 0);
}

struct ggml_tensor* ggml_new_tensor_1d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0) {
  return ggml_new_tensor(ctx, type, 1, &ne0);
}

struct ggml_tensor* ggml_new_tensor_2d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0, int64_t ne1) {
  const int64_t ne[2] = {ne0, ne1};
  return ggml_new_tensor(ctx, type, 2, ne);
}

struct ggml_tensor* ggml_new_tensor_3d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2) {
  const int64_t ne[3] = {ne0, ne1, ne2};
  return ggml_new_tensor(ctx, type, 3, ne);
}

struct ggml_tensor* ggml_new_tensor_4d(struct ggml_context* ctx, enum ggml_type type, int64_t ne0, int64_t ne1,
                                       int64_t ne2, int64_t ne3) {
  const int64_t ne[4] = {ne0, ne1, ne2, ne3};
  return ggml_new_tensor(ctx, type, 4, ne);
}

// Takes raw bytes from the same pool. The object type marks them as no tensor, so the tensor walk
// skips them.
void* ggml_new_buffer(struct ggml_context* ctx, size_t nbytes) {
  ggml_object* obj = new_object(ctx, kObjectWorkBuffer, nbytes);
  return static_cast<char*>(ctx->mem_buffer) + obj->offs;
}

// Copies type and shape only. Strides are packed anew, and neither the data nor the name is
// carried over.
struct ggml_tensor* ggml_dup_tensor(struct ggml_context* ctx, const struct ggml_tensor* src) {
  return ggml_new_tensor(ctx, src->type, GGML_MAX_DIMS, src->ne);
}

struct ggml_tensor* ggml_view_tensor(struct ggml_context* ctx, struct ggml_tensor* src) {
  ggml_tensor* result = new_tensor_impl(ctx, src->type, GGML_MAX_DIMS, src->ne, src, 0);
  ggml_format_name(result, "%s (view)", src->name);
  for (int i = 0; i < GGML_MAX_DIMS; ++i) {
    // new_tensor_impl has set packed strides, so those of src are copied over them. Without this,
    // a view of a permuted tensor would address the wrong elements.
    result->nb[i] = src->nb[i];
  }
  return result;
}

struct ggml_tensor* ggml_get_first_tensor(const struct ggml_context* ctx) {
  char* base = static_cast<char*>(ctx->mem_buffer);
  for (ggml_object* obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
    if (obj->type == kObjectTensor) {
      return reinterpret_cast<ggml_tensor*>(base + obj->offs);
    }
  }
  return nullptr;
}

struct ggml_tensor* ggml_get_next_tensor(const struct ggml_context* ctx, struct ggml_tensor* tensor) {
  char* base = static_cast<char*>(ctx->mem_buffer);
  // Steps back from the tensor to its object header, so tensor must be one that was created in
  // this context.
  auto* obj = reinterpret_cast<ggml_object*>(reinterpret_cast<char*>(tensor) - kObjectSize);
  for (obj = obj->next; obj != nullptr; obj = obj->next) {
    if (obj->type == kObjectTensor) {
      return reinterpret_cast<ggml_tensor*>(base + obj->offs);
    }
  }
  return nullptr;
}

// Linear search in creation order: if names repeat, the earliest tensor wins, and null means no
// match.
struct ggml_tensor* ggml_get_tensor(struct ggml_context* ctx, const char* name) {
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
    if (std::strcmp(t->name, name) == 0) {
      return t;
    }
  }
  return nullptr;
}

}  // extern "C"
