#pragma once
// What the engine's architecture table names of the granite_speech_nar family: its load
// function. Sessions and runs go through the virtual members of its model and session.

#include "speech-engine/include/transcribe.h"

struct transcribe_model;

namespace transcribe {
class ModelLoadContext;
}  // namespace transcribe

namespace transcribe::granite_nar {

transcribe_status load(ModelLoadContext& context, const transcribe_model_params& params, transcribe_model** out);

}  // namespace transcribe::granite_nar
