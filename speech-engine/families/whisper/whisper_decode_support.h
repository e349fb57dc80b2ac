#pragma once
// What the single-utterance and batched whisper decoders share: graph plumbing on the session's
// scheduler, language detection, the no-speech probability and the choice of one token from a
// row of logits. The settings of a run are its plan (whisper_run_plan.h).

#include "speech-engine/families/whisper/selection/token_choice.h"
#include "speech-engine/families/whisper/selection/token_classes.h"
#include "speech-engine/families/whisper/whisper_model.h"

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

// The listed language id with the largest logit after the start token, over the encoder output
// in `session.enc_host` ([n_enc][D]); the strictly larger logit wins. `language_token` stays -1
// when the model lists no language. TRANSCRIBE_ERR_GGUF_LOAD when the graph cannot be built or run.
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
