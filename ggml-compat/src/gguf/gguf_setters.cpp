// Building a GGUF context for writing: key/value setters and tensor records.
#include "ggml-compat/src/gguf/gguf_context.h"

#include <cstring>
#include <string>
#include <utility>

namespace ggml_compat::gguf {
namespace {

// Edits the key/value list and tensor records of a GGUF context in memory. Key setters build a
// KeyValue and pass it to store, which replaces or appends it and then recomputes the alignment
// and, through it, the offsets. Tensor edits that affect a size recompute the offsets directly.
// The alignment, the offsets and data_size therefore match the lists after each call, with no
// closing step. Misuse aborts instead of returning an error.
bool is_power_of_two(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Offsets follow the record order, each at the padded end of the one before.
void update_offsets(gguf_context* ctx) {
  // With alignment 32, records of 100 and 8 bytes get offsets 0 and 128, and data_size becomes
  // 160.
  size_t offset = 0;
  for (TensorRecord& record : ctx->tensors) {
    record.offset = offset;
    offset += pad_to(record.size, ctx->alignment);
  }
  // Includes the padding after the last record, which the writer also emits.
  ctx->data_size = offset;
}

void update_alignment(gguf_context* ctx) {
  // Starting from the default makes the alignment fall back when the key has been removed.
  ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
  for (const KeyValue& kv : ctx->kv) {
    if (kv.key == GGUF_KEY_GENERAL_ALIGNMENT) {
      GGML_ASSERT(!kv.is_array && kv.element_type == GGUF_TYPE_UINT32);
      uint32_t alignment = 0;
      // The value is held as raw bytes, so it is copied out rather than read through a cast
      // pointer.
      std::memcpy(&alignment, kv.bytes.data(), sizeof alignment);
      // Zero fails here too; 32 passes, 48 does not.
      GGML_ASSERT(is_power_of_two(alignment) && alignment <= GGUF_MAX_ALIGNMENT);
      ctx->alignment = alignment;
    }
  }
  // Needed even when only the alignment changed, since each offset after the first depends on it.
  update_offsets(ctx);
}

// Runs a setter body; running out of memory there aborts like any other misuse of a setter,
// so no exception leaves the C entry points.
template <typename Body>
void guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    GGML_ABORT("out of memory while building a GGUF context");
  }
}

// Replaces the value of an existing key in place, or appends the pair.
void store(gguf_context* ctx, KeyValue kv) {
  // The setters leave the context check to this point, after the pair is built.
  GGML_ASSERT(ctx != nullptr);
  GGML_ASSERT(!kv.key.empty());
  bool replaced = false;
  for (KeyValue& existing : ctx->kv) {
    if (existing.key == kv.key) {
      // The whole pair is replaced, so a key may change type, yet it keeps its index. kv is moved
      // from here, and the flag keeps it from being appended afterwards.
      existing = std::move(kv);
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    ctx->kv.push_back(std::move(kv));
  }
  // Runs for any key, because the pair just stored may be the alignment itself.
  update_alignment(ctx);
}

// sizeof(T) decides how many bytes are stored, so T must have exactly the width that type has in
// the file; nothing here compares the two.
template <typename T>
void set_scalar(gguf_context* ctx, const char* key, gguf_type type, T value) {
  GGML_ASSERT(key != nullptr);
  guarded([&] {
    KeyValue kv;
    kv.key = key;
    kv.element_type = type;
    kv.count = 1;
    kv.bytes.resize(sizeof(T));
    std::memcpy(kv.bytes.data(), &value, sizeof(T));
    store(ctx, std::move(kv));
  });
}

// Aborts on an unknown name, so callers use the result unchecked. The reference points into the
// vector and dies when a tensor is added.
TensorRecord& record_named(gguf_context* ctx, const char* name) {
  GGML_ASSERT(ctx != nullptr && name != nullptr);
  for (TensorRecord& record : ctx->tensors) {
    if (record.name == name) {
      return record;
    }
  }
  GGML_ABORT("no tensor named '%s'", name);
}

}  // namespace
}  // namespace ggml_compat::gguf

using namespace ggml_compat::gguf;

extern "C" {

// Returns the index the key had, or the negative lookup result if it was absent. Later pairs move
// down by one, so indices obtained earlier may no longer fit.
int64_t gguf_remove_key(struct gguf_context* ctx, const char* key) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id >= 0) {
    ctx->kv.erase(ctx->kv.begin() + id);
    update_alignment(ctx);
  }
  return id;
}

void gguf_set_val_u8(struct gguf_context* ctx, const char* key, uint8_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT8, val);
}

void gguf_set_val_i8(struct gguf_context* ctx, const char* key, int8_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT8, val);
}

void gguf_set_val_u16(struct gguf_context* ctx, const char* key, uint16_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT16, val);
}

void gguf_set_val_i16(struct gguf_context* ctx, const char* key, int16_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT16, val);
}

void gguf_set_val_u32(struct gguf_context* ctx, const char* key, uint32_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT32, val);
}

void gguf_set_val_i32(struct gguf_context* ctx, const char* key, int32_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT32, val);
}

void gguf_set_val_f32(struct gguf_context* ctx, const char* key, float val) {
  set_scalar(ctx, key, GGUF_TYPE_FLOAT32, val);
}

void gguf_set_val_u64(struct gguf_context* ctx, const char* key, uint64_t val) {
  set_scalar(ctx, key, GGUF_TYPE_UINT64, val);
}

void gguf_set_val_i64(struct gguf_context* ctx, const char* key, int64_t val) {
  set_scalar(ctx, key, GGUF_TYPE_INT64, val);
}

void gguf_set_val_f64(struct gguf_context* ctx, const char* key, double val) {
  set_scalar(ctx, key, GGUF_TYPE_FLOAT64, val);
}

void gguf_set_val_bool(struct gguf_context* ctx, const char* key, bool val) {
  // Stored as one byte of 0 or 1, the same form gguf_set_arr_data gives to bool elements.
  set_scalar(ctx, key, GGUF_TYPE_BOOL, static_cast<uint8_t>(val ? 1 : 0));
}

void gguf_set_val_str(struct gguf_context* ctx, const char* key, const char* val) {
  GGML_ASSERT(key != nullptr && val != nullptr);
  guarded([&] {
    KeyValue kv;
    kv.key = key;
    kv.element_type = GGUF_TYPE_STRING;
    kv.count = 1;
    // Text goes into strings, not bytes; the writer picks between the two by element type.
    kv.strings.emplace_back(val);
    store(ctx, std::move(kv));
  });
}

void gguf_set_arr_data(struct gguf_context* ctx, const char* key, enum gguf_type type, const void* data, size_t n) {
  GGML_ASSERT(key != nullptr);
  const size_t element_size = scalar_size(type);
  GGML_ASSERT(element_size > 0);  // not STRING, ARRAY or an unknown type
  GGML_ASSERT(data != nullptr || n == 0);
  size_t bytes = 0;
  // Without this, 2^61 elements of 8 bytes would wrap to a size of 0 and store a count with no
  // data.
  GGML_ASSERT(!__builtin_mul_overflow(n, element_size, &bytes));
  guarded([&] {
    KeyValue kv;
    kv.key = key;
    kv.is_array = true;
    kv.element_type = type;
    kv.count = n;
    kv.bytes.resize(bytes);
    // data may be null for an empty array, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (bytes > 0) {
      std::memcpy(kv.bytes.data(), data, bytes);
    }
    if (type == GGUF_TYPE_BOOL) {
      // Callers may pass any nonzero byte for true; a 7 is stored as 1.
      for (uint8_t& b : kv.bytes) {
        b = b != 0 ? 1 : 0;
      }
    }
    store(ctx, std::move(kv));
  });
}

void gguf_set_arr_str(struct gguf_context* ctx, const char* key, const char** data, size_t n) {
  GGML_ASSERT(key != nullptr);
  GGML_ASSERT(data != nullptr || n == 0);
  for (size_t i = 0; i < n; ++i) {
    // Constructing a std::string from a null pointer is undefined, so the elements are checked
    // before any is copied.
    GGML_ASSERT(data[i] != nullptr);
  }
  guarded([&] {
    KeyValue kv;
    kv.key = key;
    kv.is_array = true;
    kv.element_type = GGUF_TYPE_STRING;
    kv.count = n;
    for (size_t i = 0; i < n; ++i) {
      kv.strings.emplace_back(data[i]);
    }
    store(ctx, std::move(kv));
  });
}

// Merges the pairs of src into ctx: values from src win on shared keys, other keys of ctx stay,
// and tensors are not touched. An alignment key in src takes effect here as well.
void gguf_set_kv(struct gguf_context* ctx, const struct gguf_context* src) {
  GGML_ASSERT(src != nullptr);
  guarded([&] {
    for (const KeyValue& kv : src->kv) {
      store(ctx, kv);
    }
  });
}

void gguf_add_tensor(struct gguf_context* ctx, const struct ggml_tensor* tensor) {
  GGML_ASSERT(ctx != nullptr && tensor != nullptr);
  GGML_ASSERT(ggml_is_contiguous(tensor));  // the file holds the bytes as one block
  // Names must be unique because record_named stops at the first match.
  if (gguf_find_tensor(ctx, tensor->name) >= 0) {
    GGML_ABORT("duplicate tensor name '%s'", tensor->name);
  }
  guarded([&] {
    TensorRecord record;
    record.name = tensor->name;
    record.type = tensor->type;
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
      record.ne[i] = tensor->ne[i];
    }
    // Also fills record.size; it fails when a row is not a whole number of blocks or the size
    // overflows.
    GGML_ASSERT(tensor_byte_size(record.type, record.ne, &record.size));
    // Only the pointer is kept, so the tensor must outlive any write that reads it.
    record.source = tensor;
    ctx->tensors.push_back(std::move(record));
    update_offsets(ctx);
  });
}

// Changes the record, not the source tensor, so the writer then needs matching bytes from
// gguf_set_tensor_data. Going from F32 to F16 with 1000 elements shrinks the size from 4000 to
// 2000 bytes, and at alignment 32 the next tensor moves from 4000 to 2016 past this one's start.
void gguf_set_tensor_type(struct gguf_context* ctx, const char* name, enum ggml_type type) {
  TensorRecord& record = record_named(ctx, name);
  GGML_ASSERT(type >= 0 && type < GGML_TYPE_COUNT);
  record.type = type;
  GGML_ASSERT(tensor_byte_size(record.type, record.ne, &record.size));
  update_offsets(ctx);
}

void gguf_set_tensor_data(struct gguf_context* ctx, const char* name, const void* data) {
  // The bytes are not copied: they must stay valid until written and cover record.size. Null
  // returns the record to its source tensor.
  record_named(ctx, name).data = data;
}

}  // extern "C"
