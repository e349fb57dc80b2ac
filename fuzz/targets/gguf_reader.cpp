// The GGUF reader over a whole file in memory: the metadata, the tensor records and the data
// section. A file that reads is walked value by value and tensor by tensor, and its metadata
// written back before its data section must read again to the same keys and tensors and write the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ggml.h"
#include "gguf.h"

namespace {

void discard_log(ggml_log_level, const char*, void*) {}

void walk_values(const gguf_context* gguf) {
  const std::int64_t n_kv = gguf_get_n_kv(gguf);
  for (std::int64_t i = 0; i < n_kv; ++i) {
    const char* key = gguf_get_key(gguf, i);
    FUZZ_CHECK(key != nullptr);
    // A key may repeat, or hold a NUL that cuts its C form short; the one found answers to the name.
    const std::int64_t found = gguf_find_key(gguf, key);
    if (found >= 0) FUZZ_CHECK(std::strcmp(gguf_get_key(gguf, found), key) == 0);
    switch (gguf_get_kv_type(gguf, i)) {
      case GGUF_TYPE_STRING: FUZZ_CHECK(gguf_get_val_str(gguf, i) != nullptr); break;
      case GGUF_TYPE_ARRAY: {
        const std::size_t n = gguf_get_arr_n(gguf, i);
        if (gguf_get_arr_type(gguf, i) == GGUF_TYPE_STRING) {
          for (std::size_t j = 0; j < n; ++j) FUZZ_CHECK(gguf_get_arr_str(gguf, i, j) != nullptr);
        } else if (gguf_get_arr_type(gguf, i) != GGUF_TYPE_ARRAY && n > 0) {
          FUZZ_CHECK(gguf_get_arr_data(gguf, i) != nullptr);
        }
        break;
      }
      default: FUZZ_CHECK(gguf_get_val_data(gguf, i) != nullptr); break;
    }
  }
}

std::vector<std::uint8_t> meta_bytes(const gguf_context* gguf) {
  std::vector<std::uint8_t> meta(gguf_get_meta_size(gguf));
  gguf_get_meta_data(gguf, meta.data());
  return meta;
}

}  // namespace

FUZZ_ENTRY(gguf_reader)(const std::uint8_t* data, std::size_t size) {
  // Refusals are logged at length; a run only needs the result.
  static const bool quiet = (ggml_log_set(&discard_log, nullptr), true);
  (void)quiet;
  ggml_context* tensors = nullptr;
  gguf_context* gguf = gguf_init_from_buffer(data, size, {.no_alloc = false, .ctx = &tensors});
  if (gguf == nullptr) {
    FUZZ_CHECK(tensors == nullptr);
    return 0;
  }
  FUZZ_CHECK(tensors != nullptr);
  walk_values(gguf);
  const std::int64_t n_tensors = gguf_get_n_tensors(gguf);
  for (std::int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(gguf, i);
    FUZZ_CHECK(name != nullptr);
    // A tensor whose name repeats cannot be told from its namesakes by name.
    bool repeated = false;
    for (std::int64_t j = 0; j < n_tensors && !repeated; ++j) {
      repeated = j != i && std::strcmp(gguf_get_tensor_name(gguf, j), name) == 0;
    }
    if (repeated) continue;
    const ggml_tensor* tensor = ggml_get_tensor(tensors, name);
    FUZZ_CHECK(tensor != nullptr);
    // Every tensor's bytes lie inside the data the context holds: touch its first and last.
    const std::size_t bytes = ggml_nbytes(tensor);
    FUZZ_CHECK(bytes == gguf_get_tensor_size(gguf, i));
    if (bytes > 0) {
      volatile std::uint8_t sink = static_cast<const std::uint8_t*>(tensor->data)[0];
      sink = static_cast<const std::uint8_t*>(tensor->data)[bytes - 1];
      (void)sink;
    }
  }

  // The metadata written again, followed by the file's own data section.
  const std::vector<std::uint8_t> meta = meta_bytes(gguf);
  const std::size_t data_offset = gguf_get_data_offset(gguf);
  FUZZ_CHECK(data_offset <= size);
  std::vector<std::uint8_t> file = meta;
  file.insert(file.end(), data + data_offset, data + size);
  gguf_context* again = gguf_init_from_buffer(file.data(), file.size(), {.no_alloc = true, .ctx = nullptr});
  FUZZ_CHECK(again != nullptr);
  FUZZ_CHECK(gguf_get_n_kv(again) == gguf_get_n_kv(gguf));
  FUZZ_CHECK(gguf_get_n_tensors(again) == n_tensors);
  FUZZ_CHECK(meta_bytes(again) == meta);
  gguf_free(again);

  gguf_free(gguf);
  ggml_free(tensors);
  return 0;
}
