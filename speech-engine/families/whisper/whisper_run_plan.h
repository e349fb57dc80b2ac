#pragma once
// What a whisper call settles from the model and the run parameters before it looks at any audio:
// the window sizes, whether timestamps are wanted, the task and language tokens, the extension's
// quality settings, the prompt and the temperature schedule. The single-utterance run and the
// batched run both decode by one such plan.
//
// The plan is made in two halves because the single run clears its window statistics between
// them: a refused request leaves the previous run's statistics, a refused extension does not.

#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/whisper_decode_support.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"

#include "speech-engine/include/transcribe.h"

#include <cstdint>
#include <vector>

namespace transcribe::whisper {

struct WindowSizes {
  std::int32_t n_mels = 0;          // bins per feature frame
  std::int32_t window_samples = 0;  // samples of one window
  std::int32_t window_frames = 0;   // feature frames of one window
  std::int32_t n_text_ctx = 0;      // decoder positions
};

WindowSizes window_sizes(const WhisperHParams& h);

// The decoder's task and language tokens for a run's parameters (-1 where the prefix has none).
struct TaskAndLanguage {
  bool multilingual = false;
  std::int32_t task_token = -1;
  std::int32_t language_token = -1;  // -1 also when the language is to be detected
};

struct RunPlan {
  WindowSizes window;
  bool want_ts = false;
  TaskAndLanguage task;
  transcribe_whisper_run_ext ext{};  // the caller's record, or the defaults
  TokenClasses classes;
  std::int32_t sop = -1;             // the previous-text token; -1 when the model has none
  std::vector<std::int32_t> prompt;  // the caller's prompt ids, its last max_prompt kept
  bool all_segments = false;         // the prompt goes before every window, not the first only
  std::int32_t max_prompt = 0;       // most prompt and history ids before a window
  std::vector<float> schedule;       // temperatures tried in turn
  std::int32_t max_initial_index = -1;
};

// The request half: window sizes, timestamps and the task and language tokens.
// TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS for word timestamps; TRANSCRIBE_ERR_INVALID_ARGUMENT for
// translation on an English-only model or a language the model lacks; TRANSCRIBE_ERR_GGUF_LOAD for
// a multilingual model without the task token. Messages only with `log_errors`.
transcribe_status plan_request(const WhisperModel& model, const transcribe_run_params& params, bool log_errors,
                               RunPlan& plan);

// The extension half: thresholds, prompt, schedule. TRANSCRIBE_ERR_INVALID_ARGUMENT for
// ALL_SEGMENTS without conditioning on earlier windows, and the refusals of the prompt (see
// build_prompt). Messages only with `log_errors`.
transcribe_status plan_decoding(const WhisperModel& model, const transcribe_whisper_run_ext& ext, bool log_errors,
                                RunPlan& plan);

// Both halves in turn.
transcribe_status make_run_plan(const WhisperModel& model, const transcribe_run_params& params,
                                const transcribe_whisper_run_ext& ext, bool log_errors, RunPlan& plan);

// The run's extension record, or the defaults without one; the status of the size and tag check.
transcribe_status read_run_ext(const transcribe_run_params& params, transcribe_whisper_run_ext& ext);

// The previous-text token and the prompt, or nothing without a prompt.
std::vector<std::int32_t> prompt_part(const RunPlan& plan);

// Appends the start token, the language and task tokens (multilingual models) and the
// no-timestamps token (without timestamps): the end of every window's prefix.
void append_task_tokens(const RunPlan& plan, const WhisperHParams& h, std::int32_t language_token,
                        std::vector<std::int32_t>& prefix);

// What the token choice needs of the plan and the model.
SelectionRules selection_rules(const RunPlan& plan, const WhisperHParams& h);

// The result's timestamp kind: segment timestamps when they were wanted, none otherwise.
std::int32_t timestamp_kind(const RunPlan& plan);

// The temperatures tried in turn for one window: `first`, then `first + k * increment` while the
// running single-precision sum stays at or below 1.0001. An increment <= 0 gives `first` alone.
std::vector<float> temperature_schedule(float first, float increment);

// The last timestamp index the first token may take; -1 means no limit.
std::int32_t max_initial_index(float max_initial_timestamp);

}  // namespace transcribe::whisper
