/*
 * Reads an optional float key, accepting its absence but refusing a value of the wrong type.
 */
#include "speech-engine/families/whisper/kv_opt_f32.h"

#include "speech-engine/core/loader/kv_readers.h"
#include "speech-engine/core/log/engine_log.h"

transcribe_status transcribe_kv_opt_f32(const gguf_context* gguf, const char* key, const char* label,
                                        float default_value, float& out) {
    // Reads into a local, so `out` stays untouched when the type is wrong.
    float value = default_value;
    if (transcribe_kv_try_f32(gguf, key, value) == TRANSCRIBE_KV_WRONG_TYPE) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", label, key);
        return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    out = value;
    return TRANSCRIBE_OK;
}
