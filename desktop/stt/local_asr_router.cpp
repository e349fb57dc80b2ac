/*
 * Turns WAV bytes into a checked transcript. The cheap refusals come first (processor support,
 * then configuration), the audio is decoded once, and the same samples go to the GPU worker and,
 * if it gives no answer, to the in-process thread. Either output passes through
 * check_local_transcript.
 */
#include "desktop/stt/local_asr_router.h"

#include "asr-core/asr_error.h"
#include "asr-core/wav_decode.h"
#include "support/log/log.h"

namespace hesk::stt {
namespace {

constexpr std::string_view kTarget = "hesk_desktop::asr::router";

std::uint64_t ms_since(const support::Clock& clock, support::SteadyTime start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

}  // namespace

support::Result<asr_core::LocalAsrOutput> check_local_transcript(
    asr_core::LocalAsrOutput output, const std::function<bool(std::string_view)>& is_degenerate_transcript) {
  // The check is optional: with an empty function the output passes unchanged.
  if (is_degenerate_transcript && is_degenerate_transcript(output.transcript)) {
    return std::unexpected(asr_core::AsrError::no_transcript().display());
  }
  return output;
}

support::Result<asr_core::LocalAsrOutput> LocalAsrRouter::route_local_asr(std::string_view wav,
                                                                          std::string_view language) {
  if (!deps_.has_avx2()) return std::unexpected(std::string(kNoAvx2Sentence));
  TRY_ASSIGN(asr_core::DictationLocalAsrConfig config, deps_.decode_config(language));
  auto start = deps_.clock->now();
  auto pcm = asr_core::decode_wav_to_16k_mono(wav);
  if (!pcm) return std::unexpected(pcm.error().display());
  support::log::info(kTarget, "[asr] audio prepared (resample + denoise)",
                     {{"prepare_ms", std::to_string(ms_since(*deps_.clock, start))}});
  // Taken after the audio is prepared and before either path, so total_ms leaves out preparation
  // but includes a failed GPU attempt: 2000 ms lost there plus 5000 ms on the processor gives
  // about 7000.
  auto dispatched = deps_.clock->now();

  // None from the worker slot means the processor takes this dictation.
  if (auto on_gpu = worker_.transcribe(*pcm, config)) {
    // An error inside the optional is the worker's final answer and is returned; only an empty
    // optional reaches the processor.
    TRY_ASSIGN(asr_core::LocalAsrOutput output, std::move(*on_gpu));
    output.total_ms = ms_since(*deps_.clock, dispatched);
    output.queue_wait_ms = 0;
    return check_local_transcript(std::move(output), deps_.is_degenerate_transcript);
  }
  TRY_ASSIGN(asr_core::LocalAsrOutput output, inproc_.transcribe(*pcm, config));
  output.total_ms = ms_since(*deps_.clock, dispatched);
  return check_local_transcript(std::move(output), deps_.is_degenerate_transcript);
}

}  // namespace hesk::stt
