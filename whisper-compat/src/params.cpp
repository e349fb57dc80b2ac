// The two default sets of the full-decoding parameters and of voice-activity detection.

#include "whisper-compat/include/whisper.h"

#include <algorithm>
#include <cfloat>
#include <thread>

extern "C" {

// At 16 samples per millisecond, speech_spans turns these into 4000 samples of least speech, 1600
// of least silence and 480 of padding.
struct whisper_vad_params whisper_vad_default_params(void) {
  whisper_vad_params p{};
  p.threshold = 0.5f;
  p.min_speech_duration_ms = 250;
  p.min_silence_duration_ms = 100;
  // Above the 100000-second cutoff in speech_spans, so spans have no length limit by default.
  p.max_speech_duration_s = FLT_MAX;
  p.speech_pad_ms = 30;
  p.samples_overlap = 0.1f;
  return p;
}

// vad_stitch loads its model with these values when the state has none yet.
struct whisper_vad_context_params whisper_vad_default_context_params(void) {
  whisper_vad_context_params p{};
  p.n_threads = 4;
  p.use_gpu = false;
  p.gpu_device = 0;
  return p;
}

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy) {
  whisper_full_params p{};
  p.strategy = strategy;
  // hardware_concurrency may return 0 when the count is unknown, which the inner max turns into 1.
  // A 2-core machine gets 2 threads and a 16-core one gets 4.
  p.n_threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  p.n_max_text_ctx = 16384;
  p.offset_ms = 0;
  p.duration_ms = 0;
  p.translate = false;
  p.no_context = true;
  p.no_timestamps = false;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = true;
  p.print_realtime = false;
  p.print_timestamps = true;
  p.token_timestamps = false;
  p.thold_pt = 0.01f;
  p.thold_ptsum = 0.01f;
  p.max_len = 0;
  p.split_on_word = false;
  p.max_tokens = 0;
  p.debug_mode = false;
  p.audio_ctx = 0;
  p.tdrz_enable = false;
  p.suppress_regex = nullptr;
  p.initial_prompt = nullptr;
  p.carry_initial_prompt = false;
  p.prompt_tokens = nullptr;
  p.prompt_n_tokens = 0;
  // A string literal, so the pointer stays valid for the whole run and must not be freed.
  p.language = "en";
  p.detect_language = false;
  p.suppress_blank = true;
  p.suppress_nst = false;
  p.temperature = 0.0f;
  p.max_initial_ts = 1.0f;
  p.length_penalty = -1.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  // Only the chosen strategy's own width is set to 5; the other strategy's field gets -1.
  p.greedy.best_of = strategy == WHISPER_SAMPLING_GREEDY ? 5 : -1;
  p.beam_search.beam_size = strategy == WHISPER_SAMPLING_GREEDY ? -1 : 5;
  p.beam_search.patience = -1.0f;
  p.grammar_penalty = 100.0f;
  p.vad = false;
  p.vad_model_path = nullptr;
  p.vad_params = whisper_vad_default_params();
  return p;
}

// Returns a heap copy made with new, which the caller owns and must release.
struct whisper_full_params* whisper_full_default_params_by_ref(enum whisper_sampling_strategy strategy) {
  return new whisper_full_params(whisper_full_default_params(strategy));
}

}  // extern "C"
