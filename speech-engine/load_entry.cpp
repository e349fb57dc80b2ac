// The model load entry: the core's load path over the engine's architecture table.
#include "speech-engine/include/transcribe.h"

#include "speech-engine/architectures.h"
#include "speech-engine/core/loader/load_file.h"

extern "C" transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_params* params,
                                                        transcribe_model** out) {
  return transcribe::model_load_file_entry(transcribe::architectures(), path, params, out);
}
