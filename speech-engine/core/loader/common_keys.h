#pragma once
// The GGUF keys every family shares: capability flags, language lists and translation pairs.

#include "speech-engine/core/model/model.h"
#include "speech-engine/include/transcribe.h"

#include "gguf.h"

namespace transcribe {

// "stt.capability.translate", ".lang_detect" and ".streaming": a present key must be BOOL and
// replaces the family's default. TRANSCRIBE_OK; TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context;
// TRANSCRIBE_ERR_GGUF_LOAD for a key of another type.
transcribe_status transcribe_read_capabilities(const gguf_context* gguf, transcribe_capabilities& capabilities);

// "general.languages", "stt.translation.target_languages" and "stt.translation.pairs" (arrays of
// strings) into the model's lists; absent keys keep the lists. TRANSCRIBE_OK;
// TRANSCRIBE_ERR_INVALID_ARGUMENT for a null context; TRANSCRIBE_ERR_GGUF_LOAD for a key of another
// type.
transcribe_status transcribe_read_languages(const gguf_context* gguf, transcribe_model& model);

}  // namespace transcribe
