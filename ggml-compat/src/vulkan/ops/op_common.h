// Helpers the op families share: element word sizes, and tensor shapes and strides as shaders
// take them (elements, and words of the binding's element type).
#pragma once

#include "ggml-compat/src/vulkan/vk_pipelines.h"
#include "ggml.h"

#include <cstdint>
#include <cstring>

namespace ggml_compat::vulkan {

// Workgroups one dispatch may count in each dimension on every device (the least maximum the
// Vulkan API allows).
inline constexpr int64_t kMaxGroups = 65535;

// The word a shader reads a type in (half words for Q8_0 and Q4_0, whose 34- and 18-byte blocks are not whole
// 32-bit words); 0 for types no shader reads.
inline uint32_t word_size(ggml_type type) {
  switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_I32:
    case GGML_TYPE_Q4_K: return 4;
    case GGML_TYPE_F16:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q4_0: return 2;
    default: return 0;
  }
}

// Every count and stride of the tensor fits the shaders' 32-bit indices.
inline bool fits_indices(const ggml_tensor* t) {
  return t == nullptr || (ggml_nelements(t) < (int64_t{1} << 31) && ggml_nbytes(t) < (size_t{1} << 32));
}

inline void shape_of(const ggml_tensor* t, uint32_t (&ne)[4]) {
  for (int i = 0; i < 4; ++i) {
    ne[i] = static_cast<uint32_t>(t->ne[i]);
  }
}

// Strides in words; false when a stride is not a whole number of words.
inline bool strides_of(const ggml_tensor* t, uint32_t (&nb)[4]) {
  const uint32_t word = word_size(t->type);
  for (int i = 0; i < 4; ++i) {
    if (word == 0 || t->nb[i] % word != 0) {
      return false;
    }
    nb[i] = static_cast<uint32_t>(t->nb[i] / word);
  }
  return true;
}

inline float param_f32(const ggml_tensor* t, int i) {
  float value;
  std::memcpy(&value, &t->op_params[i], sizeof value);
  return value;
}

inline bool is_type(const ggml_tensor* t, ggml_type type) { return t != nullptr && t->type == type; }

// The float types the copy and repeat shaders read and write.
inline bool is_f32_or_f16(const ggml_tensor* t) { return is_type(t, GGML_TYPE_F32) || is_type(t, GGML_TYPE_F16); }

}  // namespace ggml_compat::vulkan
