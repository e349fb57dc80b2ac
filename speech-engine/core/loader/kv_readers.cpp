/*
 * Reads typed values from GGUF metadata in layers. The try and read functions look up a key, check
 * its stored type and return absent, wrong type or read, without logging. The opt and req
 * functions turn that into a status and log failures: opt accepts an absent key and uses the
 * default, req does not. Separate checks then validate values already read. Outputs are written
 * only on success, so a caller's value survives a failure.
 */
#include "speech-engine/core/loader/kv_readers.h"

#include "speech-engine/core/log/engine_log.h"

#include <limits>

namespace transcribe {

namespace {

// The key's index, or -1 when the context or key is missing.
std::int64_t find(const gguf_context* gguf, const char* key) {
  // A null context looks like a missing key, so optional reads fall back to their defaults and
  // required ones fail.
  if (gguf == nullptr || key == nullptr) {
    return -1;
  }
  return gguf_find_key(gguf, key);
}

bool has_type(const gguf_context* gguf, std::int64_t id, enum gguf_type type) {
  return gguf_get_kv_type(gguf, id) == type;
}

// The order matters: the element type may be asked only of an array, and the short circuit ensures
// that.
bool is_array_of(const gguf_context* gguf, std::int64_t id, enum gguf_type element) {
  return gguf_get_kv_type(gguf, id) == GGUF_TYPE_ARRAY && gguf_get_arr_type(gguf, id) == element;
}

transcribe_status optional_wrong_type(const char* label, const char* key) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", label, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// One message serves both causes, because the req functions do not tell an absent key from a wrong
// type.
transcribe_status required_missing(const char* label, const char* key) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", label, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

int transcribe_kv_try_str(const gguf_context* gguf, const char* key, std::string& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) return TRANSCRIBE_KV_ABSENT;
  if (!has_type(gguf, id, GGUF_TYPE_STRING)) return TRANSCRIBE_KV_WRONG_TYPE;
  const char* value = gguf_get_val_str(gguf, id);
  if (value == nullptr) return TRANSCRIBE_KV_WRONG_TYPE;
  // Copies the characters, so the result does not depend on the context staying alive.
  out = value;
  return TRANSCRIBE_KV_READ;
}

int transcribe_kv_try_u32(const gguf_context* gguf, const char* key, std::uint32_t& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) return TRANSCRIBE_KV_ABSENT;
  if (!has_type(gguf, id, GGUF_TYPE_UINT32)) return TRANSCRIBE_KV_WRONG_TYPE;
  out = gguf_get_val_u32(gguf, id);
  return TRANSCRIBE_KV_READ;
}

// Accepts either 32-bit integer type, for keys whose signedness may differ between files.
int transcribe_kv_try_int(const gguf_context* gguf, const char* key, std::int32_t& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) return TRANSCRIBE_KV_ABSENT;
  if (has_type(gguf, id, GGUF_TYPE_INT32)) {
    out = gguf_get_val_i32(gguf, id);
    return TRANSCRIBE_KV_READ;
  }
  if (has_type(gguf, id, GGUF_TYPE_UINT32)) {
    const std::uint32_t value = gguf_get_val_u32(gguf, id);
    // A larger value would turn negative in the cast: 3000000000 would become -1294967296. It is
    // reported as a wrong type instead.
    if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
      return TRANSCRIBE_KV_WRONG_TYPE;
    }
    out = static_cast<std::int32_t>(value);
    return TRANSCRIBE_KV_READ;
  }
  return TRANSCRIBE_KV_WRONG_TYPE;
}

int transcribe_kv_try_f32(const gguf_context* gguf, const char* key, float& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) return TRANSCRIBE_KV_ABSENT;
  if (!has_type(gguf, id, GGUF_TYPE_FLOAT32)) return TRANSCRIBE_KV_WRONG_TYPE;
  out = gguf_get_val_f32(gguf, id);
  return TRANSCRIBE_KV_READ;
}

int transcribe_kv_try_i32_array(const gguf_context* gguf, const char* key, std::vector<std::int32_t>& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) return TRANSCRIBE_KV_ABSENT;
  if (!is_array_of(gguf, id, GGUF_TYPE_INT32)) return TRANSCRIBE_KV_WRONG_TYPE;
  const std::size_t n = gguf_get_arr_n(gguf, id);
  std::vector<std::int32_t> values;
  // An empty array is a valid read and yields an empty vector; its data pointer is not consulted.
  if (n > 0) {
    const auto* data = static_cast<const std::int32_t*>(gguf_get_arr_data(gguf, id));
    if (data == nullptr) return TRANSCRIBE_KV_WRONG_TYPE;
    values.assign(data, data + n);
  }
  // Filled aside and moved in last, so a failure above leaves the caller's vector as it was.
  out = std::move(values);
  return TRANSCRIBE_KV_READ;
}

int transcribe_kv_read_str_array(const gguf_context* gguf, const char* key, std::vector<std::string>& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) return TRANSCRIBE_KV_ABSENT;
  if (!is_array_of(gguf, id, GGUF_TYPE_STRING)) return TRANSCRIBE_KV_WRONG_TYPE;
  const std::size_t n = gguf_get_arr_n(gguf, id);
  std::vector<std::string> values;
  values.reserve(n);
  // Strings are fetched one by one, as they are not a flat block like the integers above. A single
  // null discards the whole array.
  for (std::size_t i = 0; i < n; ++i) {
    const char* value = gguf_get_arr_str(gguf, id, i);
    if (value == nullptr) return TRANSCRIBE_KV_WRONG_TYPE;
    values.emplace_back(value);
  }
  out = std::move(values);
  return TRANSCRIBE_KV_READ;
}

// The default applies only to a missing key or null context. A key of another type is an error and
// leaves out unchanged.
transcribe_status transcribe_kv_opt_bool(const gguf_context* gguf, const char* key, const char* label,
                                         bool default_value, bool& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) {
    out = default_value;
    return TRANSCRIBE_OK;
  }
  if (!has_type(gguf, id, GGUF_TYPE_BOOL)) return optional_wrong_type(label, key);
  out = gguf_get_val_bool(gguf, id);
  return TRANSCRIBE_OK;
}

// Stricter than transcribe_kv_try_int: an unsigned value is refused even if it would fit.
transcribe_status transcribe_kv_opt_i32(const gguf_context* gguf, const char* key, const char* label,
                                        std::int32_t default_value, std::int32_t& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) {
    out = default_value;
    return TRANSCRIBE_OK;
  }
  if (!has_type(gguf, id, GGUF_TYPE_INT32)) return optional_wrong_type(label, key);
  out = gguf_get_val_i32(gguf, id);
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_kv_opt_str(const gguf_context* gguf, const char* key, const char* label,
                                        const std::string& default_value, std::string& out) {
  const std::int64_t id = find(gguf, key);
  if (id < 0) {
    out = default_value;
    return TRANSCRIBE_OK;
  }
  std::string value;
  // The key is known to exist here, so anything other than a read means the value is unusable.
  if (transcribe_kv_try_str(gguf, key, value) != TRANSCRIBE_KV_READ) return optional_wrong_type(label, key);
  out = std::move(value);
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_kv_opt_f32(const gguf_context* gguf, const char* key, const char* label,
                                        float default_value, float& out) {
  // Preloading the default lets one assignment serve both cases, since an absent key leaves value
  // untouched.
  float value = default_value;
  if (transcribe_kv_try_f32(gguf, key, value) == TRANSCRIBE_KV_WRONG_TYPE) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", label, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out = value;
  return TRANSCRIBE_OK;
}

// An absent key, a null context and a wrong type all end in the same logged error, with out
// unchanged.
transcribe_status transcribe_kv_req_f32(const gguf_context* gguf, const char* key, const char* label, float& out) {
  return transcribe_kv_try_f32(gguf, key, out) == TRANSCRIBE_KV_READ ? TRANSCRIBE_OK : required_missing(label, key);
}

transcribe_status transcribe_kv_req_u32(const gguf_context* gguf, const char* key, const char* label,
                                        std::uint32_t& out) {
  return transcribe_kv_try_u32(gguf, key, out) == TRANSCRIBE_KV_READ ? TRANSCRIBE_OK : required_missing(label, key);
}

transcribe_status transcribe_kv_req_str(const gguf_context* gguf, const char* key, const char* label,
                                        std::string& out) {
  return transcribe_kv_try_str(gguf, key, out) == TRANSCRIBE_KV_READ ? TRANSCRIBE_OK : required_missing(label, key);
}

// Narrows an unsigned value already read to the signed type: 2147483647 passes, 2147483648 is
// logged and refused.
transcribe_status transcribe_kv_hold_u32(const char* label, const char* key, std::uint32_t value, std::int32_t& out) {
  if (value > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" value %u exceeds 2147483647", label, key, value);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out = static_cast<std::int32_t>(value);
  return TRANSCRIBE_OK;
}

// For required counts stored as unsigned but used as signed. The type check runs first and the
// range check second; out is written only if both pass.
transcribe_status transcribe_kv_req_u32_i32(const gguf_context* gguf, const char* key, const char* label,
                                            std::int32_t& out) {
  std::uint32_t value = 0;
  if (transcribe_status status = transcribe_kv_req_u32(gguf, key, label, value); status != TRANSCRIBE_OK) {
    return status;
  }
  return transcribe_kv_hold_u32(label, key, value, out);
}

// The minimum itself is accepted. Takes the value rather than the context, so it must follow a
// successful read; key only names it in the log.
transcribe_status transcribe_kv_at_least(const char* label, const char* key, std::int32_t value, std::int32_t minimum) {
  if (value >= minimum) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" value %d is below %d, the least a run can work with", label, key,
                 value, minimum);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status transcribe_check_token_ids(const char* label, std::int32_t vocab_size,
                                             std::initializer_list<TranscribeTokenId> ids) {
  for (const TranscribeTokenId& t : ids) {
    // Only an id marked optional may use -1 for "not present"; a required id of -1 fails the range
    // check below.
    if (t.optional && t.id == -1) continue;
    // The upper bound is exclusive: with 100 tokens, 99 passes and 100 fails. The first bad id
    // ends the check, so later ones are not logged.
    if (t.id < 0 || t.id >= vocab_size) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: token id %s (%d) outside the vocabulary [0, %d)", label, t.name, t.id,
                     vocab_size);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
