/*
 * Reads strings, integers and arrays from GGUF metadata and tells an absent key from one with an
 * unusable value. The array readers leave the lookup and type check to array_of, and the two
 * numeric ones share read_scalar_array. Every reader writes its output only when it returns
 * KeyRead::read, so a default set by the caller survives the other results.
 */
#include "speech-engine/core/tokenizer/detail/gguf_keys.h"

#include <cstring>
#include <limits>

#include "gguf.h"

namespace transcribe::tokenizer_detail {
namespace {

// The key's index when it is an array of `element_type`, else -1; `found` tells absent apart.
std::int64_t array_of(const gguf_context* gguf, const char* key, gguf_type element_type, bool& found) {
  const std::int64_t id = gguf_find_key(gguf, key);
  found = id >= 0;
  if (!found) return -1;
  // Must precede the element type query, which gguf allows only on arrays.
  if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) return -1;
  if (gguf_get_arr_type(gguf, id) != element_type) return -1;
  return id;
}

template <typename T>
KeyRead read_scalar_array(const gguf_context* gguf, const char* key, gguf_type element_type, std::vector<T>& out) {
  // The byte copy below relies on T matching the stored element's size; the callers pair float
  // with FLOAT32 and int32_t with INT32.
  static_assert(sizeof(T) == 4, "the tokenizer's numeric arrays hold 4-byte elements");
  bool found = false;
  const std::int64_t id = array_of(gguf, key, element_type, found);
  if (!found) return KeyRead::absent;
  if (id < 0) return KeyRead::wrong_type;
  const std::size_t count = gguf_get_arr_n(gguf, id);
  const void* data = gguf_get_arr_data(gguf, id);
  // An empty array may have no data pointer and still reads as an empty vector.
  if (data == nullptr && count > 0) return KeyRead::wrong_type;
  std::vector<T> values(count);
  if (count > 0) std::memcpy(values.data(), data, count * sizeof(T));
  out = std::move(values);
  return KeyRead::read;
}

}  // namespace

KeyRead try_str(const gguf_context* gguf, const char* key, std::string& out) {
  const std::int64_t id = gguf_find_key(gguf, key);
  if (id < 0) return KeyRead::absent;
  if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_STRING) return KeyRead::wrong_type;
  const char* value = gguf_get_val_str(gguf, id);
  if (value == nullptr) return KeyRead::wrong_type;
  // Copies the text, so the result does not depend on the context's lifetime.
  out = value;
  return KeyRead::read;
}

KeyRead read_str_array(const gguf_context* gguf, const char* key, std::vector<std::string>& out) {
  bool found = false;
  const std::int64_t id = array_of(gguf, key, GGUF_TYPE_STRING, found);
  if (!found) return KeyRead::absent;
  if (id < 0) return KeyRead::wrong_type;
  const std::size_t count = gguf_get_arr_n(gguf, id);
  // Collected aside, so a null element halfway through leaves the caller's vector untouched.
  std::vector<std::string> values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const char* value = gguf_get_arr_str(gguf, id, i);
    if (value == nullptr) return KeyRead::wrong_type;
    values.emplace_back(value);
  }
  out = std::move(values);
  return KeyRead::read;
}

KeyRead try_int(const gguf_context* gguf, const char* key, std::int32_t& out) {
  const std::int64_t id = gguf_find_key(gguf, key);
  if (id < 0) return KeyRead::absent;
  // Other integer widths count as the wrong type, and a negative INT32 is passed on unchanged.
  switch (gguf_get_kv_type(gguf, id)) {
    case GGUF_TYPE_INT32: out = gguf_get_val_i32(gguf, id); return KeyRead::read;
    case GGUF_TYPE_UINT32: {
      const std::uint32_t value = gguf_get_val_u32(gguf, id);
      constexpr auto largest_id = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
      // 2147483647 still fits, while 2147483648 would turn negative in the signed result and is
      // refused.
      if (value > largest_id) return KeyRead::wrong_type;
      out = static_cast<std::int32_t>(value);
      return KeyRead::read;
    }
    default: return KeyRead::wrong_type;
  }
}

KeyRead read_f32_array(const gguf_context* gguf, const char* key, std::vector<float>& out) {
  return read_scalar_array(gguf, key, GGUF_TYPE_FLOAT32, out);
}

KeyRead read_i32_array(const gguf_context* gguf, const char* key, std::vector<std::int32_t>& out) {
  return read_scalar_array(gguf, key, GGUF_TYPE_INT32, out);
}

}  // namespace transcribe::tokenizer_detail
