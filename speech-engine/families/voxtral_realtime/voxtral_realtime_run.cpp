// The run slot: one clip with the model's default delay, its transcript as the session result.
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

namespace transcribe::voxtral_realtime {

// Turns away bad arguments and a pending abort before any work, then has run_clip transcribe the
// clip and publishes the text as one segment over its whole length. A failing status is returned
// before this method writes any result field.
transcribe_status Session::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples < 1 || model == nullptr || realtime().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  transcribe_dump_init();
  const Model& m = realtime();
  std::string clip_text;
  if (transcribe_status status = run_clip(*this, m, pcm, n_samples, m.hparams.default_delay_tokens,
                                          transcribe_dump_enabled(), draft_count(params), clip_text);
      status != TRANSCRIBE_OK) {
    return status;
  }
  text = clip_text;
  timestamp_kind = 0;
  valid = true;
  transcribe::transcribe_segment& segment = segments.emplace_back();
  segment.text = clip_text;
  segment.t0_ms = 0;
  // Widened to 64 bits before the multiplication, which would overflow 32 bits beyond 2147483
  // samples; 24000 samples at 16000 Hz give 1500 ms.
  segment.t1_ms = std::int64_t{n_samples} * 1000 / m.hparams.fe_sample_rate;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
