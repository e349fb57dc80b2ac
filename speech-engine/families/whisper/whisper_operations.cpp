// The whisper model's and session's virtual operations. Each hands the call to the family's
// decoding entry, which works on the session it is given.
#include "speech-engine/families/whisper/whisper_batch_decode.h"
#include "speech-engine/families/whisper/whisper_decode.h"
#include "speech-engine/families/whisper/whisper_model.h"

namespace transcribe::whisper {

bool WhisperModel::accepts_ext(std::int32_t context, std::uint32_t tag) const {
  return whisper::accepts_ext(this, context, tag);
}

transcribe_status WhisperSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  return whisper::run(this, pcm, n_samples, params);
}

transcribe_status WhisperSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                            std::int32_t n_utterances, const transcribe_run_params& params) {
  return whisper::run_batch(this, pcm, n_samples, n_utterances, params);
}

transcribe_status WhisperSession::validate_run(const transcribe_run_params& params) {
  return whisper::validate_run(this, params);
}

}  // namespace transcribe::whisper
