/*
 * Opens a GGUF file and fills the context in order of need: existence, the parsed header, the
 * required architecture name, the optional variant, then a copy of every string key.
 */
#include "speech-engine/core/loader/model_load_context.h"

#include "speech-engine/core/loader/kv_readers.h"

#include <filesystem>
#include <system_error>

namespace transcribe {

transcribe_status ModelLoadContext::open(const char* file_path) {
  if (file_path == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  path = file_path;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::path(path), error)) {
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  // The first field, no_alloc, is true and no ggml context is requested, so tensor data stays
  // unread.
  gguf_.reset(gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr}));
  if (!gguf_) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_kv_try_str(gguf_.get(), "general.architecture", architecture) != TRANSCRIBE_KV_READ) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Only a wrong type fails here; an absent key leaves variant as it was.
  if (transcribe_kv_try_str(gguf_.get(), "stt.variant", variant) == TRANSCRIBE_KV_WRONG_TYPE) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int64_t n_kv = gguf_get_n_kv(gguf_.get());
  for (std::int64_t id = 0; id < n_kv; ++id) {
    if (gguf_get_kv_type(gguf_.get(), id) != GGUF_TYPE_STRING) {
      continue;
    }
    const char* key = gguf_get_key(gguf_.get(), id);
    const char* value = gguf_get_val_str(gguf_.get(), id);
    // try_emplace keeps the entry already present when a key repeats.
    if (key != nullptr && value != nullptr) {
      metadata.try_emplace(key, value);
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
