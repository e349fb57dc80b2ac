/*
 * Reads integer settings from GGUF metadata. Both readers find the key by name and check its
 * stored type before calling a typed getter, because those getters assert on a mismatch. `out` is
 * written after these checks pass, so a wrong type leaves it as it was.
 */
#include "speech-engine/blocks/moonshine/kv_keys.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/loader/kv_readers.h"

#include <cstring>

namespace transcribe::moonshine {

transcribe_status kv_opt_u32(const gguf_context* gguf, const char* key, const char* family, std::int32_t default_value,
                             std::int32_t& out) {
  // A null file counts as an absent key and gives the default, while the required reader below
  // refuses it.
  const std::int64_t id = gguf != nullptr ? gguf_find_key(gguf, key) : -1;
  if (id < 0) {
    out = default_value;
    return TRANSCRIBE_OK;
  }
  if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_UINT32) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: KV %s has wrong type", family, key);
  }
  return transcribe_kv_hold_u32(family, key, gguf_get_val_u32(gguf, id), out);
}

transcribe_status kv_req_int_array(const gguf_context* gguf, const char* key, const char* family,
                                   std::vector<std::int32_t>& out) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int64_t id = gguf_find_key(gguf, key);
  if (id < 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: missing required KV %s", family, key);
  }
  if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: KV %s is not an array", family, key);
  }
  const enum gguf_type element = gguf_get_arr_type(gguf, id);
  // Both types are four bytes wide, so one copy serves either.
  if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: KV %s array element type is not u32/i32 (got %d)", family, key,
                static_cast<int>(element));
  }
  const std::size_t n = gguf_get_arr_n(gguf, id);
  out.resize(n);
  // An empty array leaves `out` empty; memcpy must not be given null pointers, even for zero
  // bytes.
  if (n > 0) {
    std::memcpy(out.data(), gguf_get_arr_data(gguf, id), n * sizeof(std::int32_t));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
