#pragma once
// The optional FLOAT32 key reader the encoder-decoder families share.

#include "speech-engine/include/transcribe.h"

struct gguf_context;

// Absent: `out` = default_value. FLOAT32: its value. Another type: 4 after
// "%s: KV %s has wrong type" (label, key).
transcribe_status transcribe_kv_opt_f32(const gguf_context* gguf, const char* key, const char* label,
                                        float default_value, float& out);
