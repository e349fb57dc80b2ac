// Value types of GGUF and tensor sizes.
#include "ggml-compat/src/gguf/gguf_context.h"

#include <cstdint>
#include <limits>

namespace ggml_compat::gguf {

namespace {

struct TypeInfo {
  const char* name;
  size_t size;
};

// Indexed by gguf_type.
constexpr TypeInfo kTypes[GGUF_TYPE_COUNT] = {
    {"u8", 1},   {"i8", 1},  {"u16", 2}, {"i16", 2}, {"u32", 4}, {"i32", 4}, {"f32", 4},
    {"bool", 1}, {"str", 0}, {"arr", 0}, {"u64", 8}, {"i64", 8}, {"f64", 8},
};

}  // namespace

bool is_valid_type(int32_t type) { return type >= 0 && type < GGUF_TYPE_COUNT; }

size_t scalar_size(gguf_type type) { return is_valid_type(type) ? kTypes[type].size : 0; }

bool tensor_byte_size(ggml_type type, const int64_t ne[GGML_MAX_DIMS], size_t* size) {
  const int64_t block = ggml_blck_size(type);
  if (block <= 0 || ne[0] % block != 0) {
    return false;
  }
  size_t bytes = ggml_type_size(type);
  if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(ne[0] / block), &bytes)) {
    return false;
  }
  for (int i = 1; i < GGML_MAX_DIMS; ++i) {
    if (ne[i] < 0 || __builtin_mul_overflow(bytes, static_cast<uint64_t>(ne[i]), &bytes)) {
      return false;
    }
  }
  *size = bytes;
  return true;
}

int significant_dims(const int64_t ne[GGML_MAX_DIMS]) {
  for (int i = GGML_MAX_DIMS - 1; i >= 1; --i) {
    // Only trailing ones may go: a zero is a dimension, and without it the record grows bytes.
    if (ne[i] != 1) {
      return i + 1;
    }
  }
  return 1;
}

}  // namespace ggml_compat::gguf

extern "C" const char* gguf_type_name(enum gguf_type type) {
  return ggml_compat::gguf::is_valid_type(type) ? ggml_compat::gguf::kTypes[type].name : nullptr;
}
