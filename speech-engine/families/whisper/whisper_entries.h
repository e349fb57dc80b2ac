#pragma once
// What the engine's registry and loader reach of the whisper family. Kept free of the family's
// own headers so the engine core can name these entries without depending on the family's types.

#include "speech-engine/include/transcribe.h"

#include <cstdint>

struct transcribe_model;
struct transcribe_session;
class ModelLoadContext;

namespace transcribe::whisper {

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params& params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, std::int32_t n_samples,
                      const transcribe_run_params& params);
// Several utterances in one call, one batch record each.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const std::int32_t* n_samples,
                            std::int32_t n_utterances, const transcribe_run_params& params);
// True only for a run extension tagged "WHRN".
bool accepts_ext(const transcribe_model* model, std::int32_t context, std::uint32_t tag);
// The extension record's size and tag.
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params& params);

}  // namespace transcribe::whisper

// The legacy whisper-file importer, handed every file that begins with the legacy magic.
transcribe_status transcribe_import_whisper_file(const char* path, const transcribe_model_params& params,
                                                 transcribe_model** out);
