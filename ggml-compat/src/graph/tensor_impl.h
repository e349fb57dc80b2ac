// Internal layout of contexts and helpers shared by the tensor, graph and kernel code.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <cstring>

// Header in front of every object placed in a context's memory.
struct ggml_object {
  size_t offs;  // payload offset from the start of the memory buffer
  size_t size;  // payload bytes (padded)
  struct ggml_object* next;
  int32_t type;  // ggml_core::ObjectType
  char padding[4];
};

struct ggml_context {
  size_t mem_size;
  void* mem_buffer;
  bool mem_buffer_owned;
  bool no_alloc;
  int n_objects;
  struct ggml_object* objects_begin;
  struct ggml_object* objects_end;
};

namespace ggml_core {

inline constexpr size_t kObjectSize = sizeof(ggml_object);

enum ObjectType : int32_t {
  kObjectTensor = 0,
  kObjectGraph = 1,
  kObjectWorkBuffer = 2,
};

// Places a new object in the context; aborts when it does not fit.
ggml_object* new_object(ggml_context* ctx, ObjectType type, size_t size);

// Creates a tensor; a non-NULL view_src makes it a view at view_offs bytes into view_src.
ggml_tensor* new_tensor_impl(ggml_context* ctx, ggml_type type, int n_dims, const int64_t* ne, ggml_tensor* view_src,
                             size_t view_offs);

inline void set_op_params(ggml_tensor* t, const void* params, size_t size) {
  GGML_ASSERT(params != nullptr && size <= GGML_MAX_OP_PARAMS);
  std::memcpy(t->op_params, params, size);
}

inline int32_t get_op_param_i32(const ggml_tensor* t, int i) { return t->op_params[i]; }

inline void set_op_param_i32(ggml_tensor* t, int i, int32_t v) { t->op_params[i] = v; }

inline float get_op_param_f32(const ggml_tensor* t, int i) {
  float v;
  std::memcpy(&v, &t->op_params[i], sizeof v);
  return v;
}

inline void set_op_param_f32(ggml_tensor* t, int i, float v) { std::memcpy(&t->op_params[i], &v, sizeof v); }

// Address of element (i0, i1, i2, i3); for block types i0 counts blocks.
inline char* element_ptr(const ggml_tensor* t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
  return static_cast<char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

inline char* row_ptr(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  return static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

bool type_is_valid(ggml_type type);

}  // namespace ggml_core
