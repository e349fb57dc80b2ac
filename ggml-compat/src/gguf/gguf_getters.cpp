// Read access to a GGUF context. Asking for an index out of range or for a value as the wrong
// type is a programming error and aborts.
#include "ggml-compat/src/gguf/gguf_context.h"

#include <cstring>

namespace ggml_compat::gguf {
namespace {

// Every access to a pair by index comes through here. The -1 that gguf_find_key returns for a
// missing key fails the range check and aborts, so callers must test for it first. The reference
// points into ctx->kv and lasts only as long as that vector is left unchanged.
const KeyValue& key_value(const gguf_context* ctx, int64_t key_id) {
  GGML_ASSERT(ctx != nullptr);
  GGML_ASSERT(key_id >= 0 && key_id < static_cast<int64_t>(ctx->kv.size()));
  return ctx->kv[static_cast<size_t>(key_id)];
}

const KeyValue& scalar(const gguf_context* ctx, int64_t key_id, gguf_type type) {
  const KeyValue& kv = key_value(ctx, key_id);
  // The stored type must match exactly, as nothing is converted: a UINT32 value asked for as INT32
  // aborts, even if it would fit.
  GGML_ASSERT(!kv.is_array && kv.element_type == type);
  return kv;
}

// Copies the value out with memcpy because the byte vector holds raw bytes, not an object of type
// T. The size check ties sizeof(T) to what was stored, so a T that does not belong to the given
// type aborts instead of reading too much or too little.
template <typename T>
T scalar_value(const gguf_context* ctx, int64_t key_id, gguf_type type) {
  const KeyValue& kv = scalar(ctx, key_id, type);
  GGML_ASSERT(kv.bytes.size() == sizeof(T));
  T value;
  std::memcpy(&value, kv.bytes.data(), sizeof(T));
  return value;
}

const KeyValue& array(const gguf_context* ctx, int64_t key_id) {
  const KeyValue& kv = key_value(ctx, key_id);
  GGML_ASSERT(kv.is_array);
  return kv;
}

const TensorRecord& tensor(const gguf_context* ctx, int64_t tensor_id) {
  GGML_ASSERT(ctx != nullptr);
  GGML_ASSERT(tensor_id >= 0 && tensor_id < static_cast<int64_t>(ctx->tensors.size()));
  return ctx->tensors[static_cast<size_t>(tensor_id)];
}

}  // namespace
}  // namespace ggml_compat::gguf

using namespace ggml_compat::gguf;

extern "C" {

uint32_t gguf_get_version(const struct gguf_context* ctx) { return ctx->version; }

size_t gguf_get_alignment(const struct gguf_context* ctx) { return ctx->alignment; }

size_t gguf_get_data_offset(const struct gguf_context* ctx) { return ctx->data_offset; }

int64_t gguf_get_n_kv(const struct gguf_context* ctx) { return static_cast<int64_t>(ctx->kv.size()); }

// Linear search by exact content, returning the first match or -1. The index can be passed to the
// other key getters as long as the list of pairs does not change.
int64_t gguf_find_key(const struct gguf_context* ctx, const char* key) {
  GGML_ASSERT(ctx != nullptr && key != nullptr);
  for (size_t i = 0; i < ctx->kv.size(); ++i) {
    if (ctx->kv[i].key == key) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

// The returned pointer belongs to the context and dies with it; the same holds for the other
// getters that return pointers.
const char* gguf_get_key(const struct gguf_context* ctx, int64_t key_id) { return key_value(ctx, key_id).key.c_str(); }

// Gives GGUF_TYPE_ARRAY for every array; the type of its elements has to be asked for with
// gguf_get_arr_type, which in turn aborts on a scalar.
enum gguf_type gguf_get_kv_type(const struct gguf_context* ctx, int64_t key_id) {
  return key_value(ctx, key_id).kv_type();
}

enum gguf_type gguf_get_arr_type(const struct gguf_context* ctx, int64_t key_id) {
  return array(ctx, key_id).element_type;
}

uint8_t gguf_get_val_u8(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<uint8_t>(ctx, key_id, GGUF_TYPE_UINT8);
}

int8_t gguf_get_val_i8(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<int8_t>(ctx, key_id, GGUF_TYPE_INT8);
}

uint16_t gguf_get_val_u16(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<uint16_t>(ctx, key_id, GGUF_TYPE_UINT16);
}

int16_t gguf_get_val_i16(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<int16_t>(ctx, key_id, GGUF_TYPE_INT16);
}

uint32_t gguf_get_val_u32(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<uint32_t>(ctx, key_id, GGUF_TYPE_UINT32);
}

int32_t gguf_get_val_i32(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<int32_t>(ctx, key_id, GGUF_TYPE_INT32);
}

float gguf_get_val_f32(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<float>(ctx, key_id, GGUF_TYPE_FLOAT32);
}

uint64_t gguf_get_val_u64(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<uint64_t>(ctx, key_id, GGUF_TYPE_UINT64);
}

int64_t gguf_get_val_i64(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<int64_t>(ctx, key_id, GGUF_TYPE_INT64);
}

double gguf_get_val_f64(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<double>(ctx, key_id, GGUF_TYPE_FLOAT64);
}

// Read as uint8_t since a bool is stored as one byte, then compared with 0 so that any non-zero
// byte counts as true.
bool gguf_get_val_bool(const struct gguf_context* ctx, int64_t key_id) {
  return scalar_value<uint8_t>(ctx, key_id, GGUF_TYPE_BOOL) != 0;
}

// A string value may contain NUL bytes, as the reader refuses them only in keys; a caller using
// the C form sees the text up to the first one.
const char* gguf_get_val_str(const struct gguf_context* ctx, int64_t key_id) {
  const KeyValue& kv = scalar(ctx, key_id, GGUF_TYPE_STRING);
  GGML_ASSERT(kv.strings.size() == 1);
  return kv.strings[0].c_str();
}

const void* gguf_get_val_data(const struct gguf_context* ctx, int64_t key_id) {
  const KeyValue& kv = key_value(ctx, key_id);
  // Strings live in their own vector and leave bytes empty, so there would be no data to point to.
  GGML_ASSERT(!kv.is_array && kv.element_type != GGUF_TYPE_STRING);
  return kv.bytes.data();
}

// Counts elements, not bytes, and works for string arrays too.
size_t gguf_get_arr_n(const struct gguf_context* ctx, int64_t key_id) { return array(ctx, key_id).count; }

// For an empty array the pointer may be null and must not be dereferenced; check gguf_get_arr_n
// first.
const void* gguf_get_arr_data(const struct gguf_context* ctx, int64_t key_id) {
  const KeyValue& kv = array(ctx, key_id);
  GGML_ASSERT(kv.element_type != GGUF_TYPE_STRING);
  return kv.bytes.data();
}

const char* gguf_get_arr_str(const struct gguf_context* ctx, int64_t key_id, size_t i) {
  const KeyValue& kv = array(ctx, key_id);
  GGML_ASSERT(kv.element_type == GGUF_TYPE_STRING);
  GGML_ASSERT(i < kv.strings.size());
  return kv.strings[i].c_str();
}

int64_t gguf_get_n_tensors(const struct gguf_context* ctx) { return static_cast<int64_t>(ctx->tensors.size()); }

int64_t gguf_find_tensor(const struct gguf_context* ctx, const char* name) {
  GGML_ASSERT(ctx != nullptr && name != nullptr);
  for (size_t i = 0; i < ctx->tensors.size(); ++i) {
    if (ctx->tensors[i].name == name) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

// Relative to the data section: with a data offset of 1024 and a tensor offset of 128, the tensor
// starts at byte 1152 of the file.
size_t gguf_get_tensor_offset(const struct gguf_context* ctx, int64_t tensor_id) {
  return tensor(ctx, tensor_id).offset;
}

const char* gguf_get_tensor_name(const struct gguf_context* ctx, int64_t tensor_id) {
  return tensor(ctx, tensor_id).name.c_str();
}

enum ggml_type gguf_get_tensor_type(const struct gguf_context* ctx, int64_t tensor_id) {
  return tensor(ctx, tensor_id).type;
}

// Points to GGML_MAX_DIMS entries whatever the tensor's rank; dimensions the file did not give are
// 1.
const int64_t* gguf_get_tensor_ne(const struct gguf_context* ctx, int64_t tensor_id) {
  return tensor(ctx, tensor_id).ne;
}

// Size without padding: a 100-byte tensor reports 100 even though, at alignment 32, the next one
// starts 128 bytes after it.
size_t gguf_get_tensor_size(const struct gguf_context* ctx, int64_t tensor_id) { return tensor(ctx, tensor_id).size; }

}  // extern "C"
