#pragma once
// Typed readers of GGUF keys. Model files come from download hosts, so every read checks the
// key's type (and for arrays the element type) before touching the value; the out value is
// replaced only on success.
//
// Tri-state readers answer TRANSCRIBE_KV_ABSENT, TRANSCRIBE_KV_READ or TRANSCRIBE_KV_WRONG_TYPE
// and log nothing. Status readers answer TRANSCRIBE_OK or TRANSCRIBE_ERR_GGUF_LOAD and log at
// error level with the label first.

#include "speech-engine/include/transcribe.h"

#include "gguf.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace transcribe {

enum KvResult : int {
  TRANSCRIBE_KV_ABSENT = 0,
  TRANSCRIBE_KV_READ = 1,
  TRANSCRIBE_KV_WRONG_TYPE = 2,
};

int transcribe_kv_try_str(const gguf_context* gguf, const char* key, std::string& out);
int transcribe_kv_try_u32(const gguf_context* gguf, const char* key, std::uint32_t& out);
// UINT32 or INT32; a UINT32 above INT32_MAX counts as the wrong type, since it cannot be held.
int transcribe_kv_try_int(const gguf_context* gguf, const char* key, std::int32_t& out);
int transcribe_kv_try_f32(const gguf_context* gguf, const char* key, float& out);
int transcribe_kv_try_i32_array(const gguf_context* gguf, const char* key, std::vector<std::int32_t>& out);
// Every element must be a readable string; otherwise nothing is kept.
int transcribe_kv_read_str_array(const gguf_context* gguf, const char* key, std::vector<std::string>& out);

// Absent writes the default and answers TRANSCRIBE_OK; another type answers TRANSCRIBE_ERR_GGUF_LOAD,
// "%s: optional KV \"%s\" has wrong type".
transcribe_status transcribe_kv_opt_bool(const gguf_context* gguf, const char* key, const char* label,
                                         bool default_value, bool& out);
transcribe_status transcribe_kv_opt_i32(const gguf_context* gguf, const char* key, const char* label,
                                        std::int32_t default_value, std::int32_t& out);
transcribe_status transcribe_kv_opt_str(const gguf_context* gguf, const char* key, const char* label,
                                        const std::string& default_value, std::string& out);
// The same for FLOAT32, with the encoder-decoder families' message "%s: KV %s has wrong type".
transcribe_status transcribe_kv_opt_f32(const gguf_context* gguf, const char* key, const char* label,
                                        float default_value, float& out);

// Absent or another type answers TRANSCRIBE_ERR_GGUF_LOAD, "%s: required KV \"%s\" missing or wrong type".
transcribe_status transcribe_kv_req_f32(const gguf_context* gguf, const char* key, const char* label, float& out);
transcribe_status transcribe_kv_req_u32(const gguf_context* gguf, const char* key, const char* label,
                                        std::uint32_t& out);
transcribe_status transcribe_kv_req_str(const gguf_context* gguf, const char* key, const char* label, std::string& out);

// UINT32 keys the families hold in signed 32-bit fields. A value above INT32_MAX would wrap
// negative and slip past checks written for a signed value, so it is refused:
// TRANSCRIBE_ERR_GGUF_LOAD, "%s: KV \"%s\" value %u exceeds 2147483647". The out value is replaced
// only on success.
transcribe_status transcribe_kv_hold_u32(const char* label, const char* key, std::uint32_t value, std::int32_t& out);
// Required: absent or another type as transcribe_kv_req_u32, then the range check above.
transcribe_status transcribe_kv_req_u32_i32(const gguf_context* gguf, const char* key, const char* label,
                                            std::int32_t& out);

// A token id a family reads from the file (end, start, blank, language, task ids): the model
// indexes its vocabulary with it, so it must lie in [0, vocab_size); an optional id may also be
// -1, its "absent" value. TRANSCRIBE_ERR_GGUF_LOAD after
// "%s: token id %s (%d) outside the vocabulary [0, %d)" for the first id that does not.
struct TranscribeTokenId {
  const char* name;
  std::int32_t id;
  bool optional = false;
};
transcribe_status transcribe_check_token_ids(const char* label, std::int32_t vocab_size,
                                             std::initializer_list<TranscribeTokenId> ids);

// A key's value below the least any run could work with would load and then fail every run:
// TRANSCRIBE_ERR_GGUF_LOAD, "%s: KV \"%s\" value %d is below %d, the least a run can work with".
transcribe_status transcribe_kv_at_least(const char* label, const char* key, std::int32_t value, std::int32_t minimum);

}  // namespace transcribe
