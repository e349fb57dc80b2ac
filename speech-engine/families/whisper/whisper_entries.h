#pragma once
// What the engine's registry and loader reach of the whisper family. Kept free of the family's
// own headers so the engine core can name these entries without depending on the family's types.

#include "speech-engine/include/transcribe.h"

struct transcribe_model;
struct transcribe_session;
class ModelLoadContext;

namespace transcribe::whisper {

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);

}  // namespace transcribe::whisper

// The legacy whisper-file importer, handed every file that begins with the legacy magic.
transcribe_status transcribe_import_whisper_file(const char* path, const transcribe_model_params& params,
                                                 transcribe_model** out);
