#pragma once
// What the engine's architecture table names of the canary_qwen family: its load function.
// Sessions, runs and batches go through the virtual members of its model and session.

#include "speech-engine/include/transcribe.h"

struct transcribe_model;

namespace transcribe {
class ModelLoadContext;
}  // namespace transcribe

namespace transcribe::canary_qwen {

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out);

}  // namespace transcribe::canary_qwen
