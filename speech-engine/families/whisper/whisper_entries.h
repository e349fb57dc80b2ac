#pragma once
// What the engine's architecture table names of the whisper family: its two load functions.
// Everything else a whisper model does goes through the virtual members of its model and session.

#include "speech-engine/include/transcribe.h"

struct transcribe_model;

namespace transcribe {
class ModelLoadContext;
}  // namespace transcribe

namespace transcribe::whisper {

// Builds a whisper model from an open GGUF file.
transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out);

// Builds a whisper model from a file in the legacy whisper format.
transcribe_status load_legacy(const char* path, const transcribe_model_params& params, transcribe_model** out);

}  // namespace transcribe::whisper
