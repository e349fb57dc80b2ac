#pragma once
// What the single-utterance and batched whisper decoders share: graph plumbing on the session's
// scheduler, the run's task, language, prompt and extension settings, language detection, the
// no-speech probability and the choice of one token from a row of logits.

#include "speech-engine/families/whisper/selection/token_choice.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::whisper {

// The mask value of a blocked key where masks are F32.
inline constexpr float kBlocked = -1e9f;

std::int64_t now_us();

// A back end kind other than unknown, CPU and accelerator. On these the decoders run one step
// graph for many tokens instead of a graph per token.
bool is_gpu_kind(std::int32_t kind);

// Copies host bytes into a graph input; a null tensor (an input the graph does not have) is skipped.
void set_input(ggml_tensor* tensor, const void* data, std::size_t bytes);
// Resets the session's scheduler and allocates the graph.
bool allocate_graph(WhisperSession& session, ggml_cgraph* graph);
bool compute_graph(WhisperSession& session, ggml_cgraph* graph);
// One row of a [V, n] logits tensor into `out` (resized to V).
void read_logits_row(const ggml_tensor* logits, std::int32_t row, std::vector<float>& out);

// Rows of `n_keys` entries: 0 for the first `n_open` keys, kBlocked for the rest.
std::vector<float> cross_mask_rows(std::int32_t n_keys, std::int32_t n_rows, std::int32_t n_open);

// exp(x_ns - m) / sum(exp(x - m)) over the finite logits of the row, in double precision; 0 when
// the row has no finite logit.
float no_speech_probability(const std::vector<float>& row, std::int32_t no_speech);

// The element type of the decoder cache under the session's precision mode.
ggml_type kv_cache_type(const WhisperSession& session, const WhisperModel& model);

// Features from the front end (bin-major) laid out frame-major.
void to_frame_major(const std::vector<float>& features, std::int32_t n_mels, std::int32_t n_frames,
                    std::vector<float>& out);

// The decoder's task and language tokens for a run's parameters (-1 where the prefix has none).
struct TaskAndLanguage {
    bool multilingual = false;
    std::int32_t task_token = -1;
    std::int32_t language_token = -1;  // -1 also when the language is to be detected
};

// 1 for translation on an English-only model or a language the model lacks, 4 for a
// multilingual model without the task token. Messages only with `log_errors`.
transcribe_status resolve_task_and_language(const WhisperModel& model, const transcribe_run_params& params,
                                            bool log_errors, TaskAndLanguage& out);

// The run's extension record, or the defaults without one; the status of the size and tag check.
transcribe_status read_run_ext(const transcribe_run_params& params, transcribe_whisper_run_ext& ext);

// The previous-text token of the model (-1 when it has none).
std::int32_t previous_text_token(const WhisperModel& model);

// The caller's prompt as token ids (the ids win over the text), its last max_prompt ids kept.
// Ids outside the vocabulary are refused (1). Messages only with `log_errors`.
transcribe_status build_prompt(const WhisperModel& model, const transcribe_whisper_run_ext& ext, std::int32_t sop,
                               std::int32_t eot, bool log_errors, std::vector<std::int32_t>& prompt);

// The last timestamp index the first token may take; -1 means no limit.
std::int32_t max_initial_index(float max_initial_timestamp);

// The listed language id with the largest logit after the start token, over the encoder output
// in `session.enc_host` ([n_enc][D]); the strictly larger logit wins. `language_token` stays -1
// when the model lists no language. 4 when the graph cannot be built or run.
transcribe_status detect_language(WhisperSession& session, const WhisperModel& model, std::int32_t n_enc,
                                  std::int32_t& language_token, std::string& language_code);

// What the token choice needs to know of the run and the model.
struct SelectionRules {
    TokenClasses classes;
    bool want_ts = false;
    std::int32_t max_initial_index = -1;
    const std::vector<std::int32_t>* suppress = nullptr;
    const std::vector<std::int32_t>* begin_suppress = nullptr;  // applied to the first token only
};

// Bans the suppressed ids, applies the timestamp rules over `tokens` and picks the next token
// from `row` (changed in place): greedy for temperature <= 0, else sampled with `rng`. Its
// log-probability is added to `logprob_sum`. `timing`, when given, points at four perf slots
// (suppression, timestamp rules, sampling, log-probability) that receive the elapsed times.
std::int32_t choose_token(std::vector<float>& row, const std::vector<std::int32_t>& tokens, const SelectionRules& rules,
                          bool first, float temperature, SamplingRng& rng, std::vector<double>& scratch,
                          WhisperPerfSlot* timing, double& logprob_sum);

}  // namespace transcribe::whisper
