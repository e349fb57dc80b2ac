/*
 * Copies shared metadata from a GGUF context into a model's capability flags and language lists.
 * Absent keys leave the existing values alone, so defaults must be set before these calls. Both
 * readers stop at the first key of the wrong type and do not undo what earlier keys already
 * changed, so a failed call can leave a partly updated target.
 */
#include "speech-engine/core/loader/common_keys.h"

#include "speech-engine/core/loader/kv_readers.h"

#include <string>
#include <vector>

namespace transcribe {

namespace {

// TRANSCRIBE_OK when absent (flag kept) or read; TRANSCRIBE_ERR_GGUF_LOAD for another type.
transcribe_status read_flag(const gguf_context* gguf, const char* key, bool& flag) {
  const std::int64_t id = gguf_find_key(gguf, key);
  if (id < 0) {
    return TRANSCRIBE_OK;
  }
  // Checked before the read because gguf's typed getters assert the stored type.
  if (gguf_get_kv_type(gguf, id) != GGUF_TYPE_BOOL) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  flag = gguf_get_val_bool(gguf, id);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status transcribe_read_capabilities(const gguf_context* gguf, transcribe_capabilities& capabilities) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  struct Flag {
    const char* key;
    // A reference, so writing through a table entry changes the caller's capabilities directly.
    bool& flag;
  };
  const Flag flags[] = {
      {"stt.capability.translate", capabilities.translate},
      {"stt.capability.lang_detect", capabilities.lang_detect},
      {"stt.capability.streaming", capabilities.streaming},
  };
  for (const Flag& entry : flags) {
    if (transcribe_status status = read_flag(gguf, entry.key, entry.flag); status != TRANSCRIBE_OK) {
      return status;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_read_languages(const gguf_context* gguf, transcribe_model& model) {
  if (gguf == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<std::string> list;
  switch (transcribe_kv_read_str_array(gguf, "general.languages", list)) {
    case TRANSCRIBE_KV_WRONG_TYPE: return TRANSCRIBE_ERR_GGUF_LOAD;
    // A present but empty array also counts as read and replaces the list with an empty one.
    case TRANSCRIBE_KV_READ: model.set_languages(list); break;
    default: break;
  }
  // The reader leaves its output untouched when a key is absent, so the previous key's strings are
  // dropped here.
  list.clear();
  switch (transcribe_kv_read_str_array(gguf, "stt.translation.target_languages", list)) {
    case TRANSCRIBE_KV_WRONG_TYPE: return TRANSCRIBE_ERR_GGUF_LOAD;
    case TRANSCRIBE_KV_READ: model.set_target_languages(list); break;
    default: break;
  }
  list.clear();
  switch (transcribe_kv_read_str_array(gguf, "stt.translation.pairs", list)) {
    case TRANSCRIBE_KV_WRONG_TYPE: return TRANSCRIBE_ERR_GGUF_LOAD;
    case TRANSCRIBE_KV_READ: model.set_translation_pairs(list); break;
    default: break;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
