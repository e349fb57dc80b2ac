// In-memory form of a GGUF file: key/value pairs and tensor records, shared by the reader, the
// accessors and the writer.
#pragma once

#include "ggml.h"
#include "gguf.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ggml_compat::gguf {

// One key/value pair. Scalars are arrays of one element that are not flagged as arrays.
struct KeyValue {
  std::string key;
  bool is_array = false;
  gguf_type element_type = GGUF_TYPE_UINT8;
  size_t count = 0;                  // elements (1 for a scalar)
  std::vector<uint8_t> bytes;        // packed elements of a scalar type, little-endian
  std::vector<std::string> strings;  // elements of a STRING value

  gguf_type kv_type() const { return is_array ? GGUF_TYPE_ARRAY : element_type; }
};

struct TensorRecord {
  std::string name;
  ggml_type type = GGML_TYPE_F32;
  int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
  size_t offset = 0;  // from the start of the data section
  size_t size = 0;    // bytes of the contiguous tensor

  // Writer only: where the bytes come from when the file is written.
  const ggml_tensor* source = nullptr;
  const void* data = nullptr;
};

// Byte size of one element of a scalar type; 0 for STRING, ARRAY and unknown values.
size_t scalar_size(gguf_type type);
bool is_valid_type(int32_t type);

// Bytes of a contiguous tensor of that type and shape; false when it does not fit in size_t or
// ne0 is not a multiple of the block size.
bool tensor_byte_size(ggml_type type, const int64_t ne[GGML_MAX_DIMS], size_t* size);

// 1 + the highest dimension above 0 that is not 1 (a zero counts: the tensor is empty).
int significant_dims(const int64_t ne[GGML_MAX_DIMS]);

constexpr size_t pad_to(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace ggml_compat::gguf

struct gguf_context {
  uint32_t version = GGUF_VERSION;
  std::vector<ggml_compat::gguf::KeyValue> kv;
  std::vector<ggml_compat::gguf::TensorRecord> tensors;
  size_t alignment = GGUF_DEFAULT_ALIGNMENT;
  size_t data_offset = 0;  // absolute file offset of the data section
  size_t data_size = 0;    // sum of the padded tensor sizes
};
