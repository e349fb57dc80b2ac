#pragma once
// The pieces every audio language-model family runs one utterance through: the context limit,
// the cache sizing and reuse, the splice of the audio embeddings into the embedded prompt, the
// causal mask, the host argmax of the prefill's logits, the greedy one-token loop on a step graph
// built once, the truncation notice and the per-utterance record of a one-by-one batch. The
// family keeps its prompt, graphs and messages; it passes its sizing rule, budget, abort points
// and message texts in.

#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace transcribe::causal_lm {

// The decoder positions a run may use: the model's limit, or the session's n_ctx when it is set
// and smaller.
std::int32_t context_limit(std::int32_t max_positions, std::int32_t session_n_ctx);

// The smallest power of two, starting at `floor`, that is at least `need` (saturating at 2^30).
std::int32_t power_of_two_cover(std::int32_t need, std::int32_t floor);

// The tokens an utterance may generate, the prefill's first included: at least `reserve`, as many
// as its audio tokens when those are more, never past the context.
std::int32_t generation_budget(std::int32_t reserve, std::int32_t n_audio, std::int32_t context,
                               std::int32_t prompt_len);

// The cache positions a run sizes for: power_of_two_cover(need, floor), capped by the context.
std::int32_t cache_length(std::int32_t need, std::int32_t floor, std::int32_t context);

// Makes `cache` hold at least `length` positions for one sequence: a shorter cache is freed and
// allocated anew, a long enough one is cleared to zero and its counters reset. False when the
// allocation fails (kv_init's message has been logged).
bool kv_prepare(KvCache& cache, ggml_backend_t backend, std::int32_t length, std::int32_t n_head_kv,
                std::int32_t head_dim, std::int32_t n_layers, std::int32_t kv_type);

// Clears an allocated cache to zero and resets its counters.
void kv_clear(KvCache& cache);

// The embedded prompt token_emb [H, T] with its rows prefix_len .. prefix_len + n_audio - 1
// replaced by audio [H, n_audio]; an empty prefix or suffix adds no concatenation. Null for sizes
// that do not add up.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* token_emb, ggml_tensor* audio, std::int32_t prefix_len,
                          std::int32_t n_audio, std::int32_t suffix_len);

// T x T F16 values: row i is 0 in columns 0 .. i and -infinity after them.
std::vector<ggml_fp16_t> causal_mask_f16(std::int32_t T);

// The index of the largest value; on ties the lowest index.
std::int32_t host_argmax(const float* values, std::int64_t n);

// The tensors of a one-token step graph: I32 [1] token and position, I64 [1] cache row, F16
// [n_kv, 1] mask, I32 [1] argmax.
struct StepGraphIO {
  ggml_tensor* input_id = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
};

struct GreedyConfig {
  std::int32_t start_position = 0;  // the prompt length: the first step writes this row
  std::int32_t n_kv = 0;            // mask width of the step graph; no position reaches it
  std::int32_t eos_id = -1;
  std::int32_t budget = 0;          // tokens in the list at most, the prefill's first token included
  bool abort_each_step = false;     // ask the abort callback before every step
  const char* compute_failed = "";  // printf format with one %d (the ggml status)
  // Called after each computed step with the position it wrote, before its token is read (a
  // family's debug taps); may be empty.
  std::function<void(std::int32_t position)> after_step;
  // Called before each step's computation with the position it feeds, to upload the family's own
  // inputs of that position (the audio token of a decoder that moves one position per audio
  // token); may be empty.
  std::function<void(std::int32_t position)> before_step;
};

struct GreedyTiming {
  std::int32_t steps = 0;
  std::int64_t loop_us = 0;
  std::int64_t set_us = 0;
  std::int64_t compute_us = 0;
  std::int64_t get_us = 0;
  std::vector<std::int64_t> step_compute_us;  // each step's compute, in order
};

// Decodes greedily from tokens (which holds the prefill's first token) until the end token, the
// budget or the last position: each step feeds the last token, opens its mask entry (all entries
// up to the position on the first step), computes and appends the argmax. The cache counters
// follow the positions written. TRANSCRIBE_OK; TRANSCRIBE_ERR_GGUF_LOAD after the compute
// message; TRANSCRIBE_ERR_ABORTED when an abort check stops it.
transcribe_status greedy_decode(transcribe_session& session, ggml_backend_sched_t sched, const StepGraphIO& io,
                                const GreedyConfig& config, KvCache& cache, std::vector<std::int32_t>& tokens,
                                GreedyTiming* timing);

// When the last token is not the end token: sets the session's truncated flag, logs the warning
// `format` (one %d, the token count) and answers true.
bool note_truncation(transcribe_session& session, const std::vector<std::int32_t>& tokens, std::int32_t eos_id,
                     const char* format);

// The record a one-by-one batch leaves for an utterance run with `status`: the session result for
// 0 and for a truncated run (18, whose partial text is a result), an empty record otherwise.
void append_run_record(transcribe_session& session, transcribe_status status);

// The one-by-one batch: for each utterance the abort check (TRANSCRIBE_ERR_ABORTED, records made
// so far kept), a cleared result and truncated flag, the session's run (TRANSCRIBE_ERR_INVALID_ARGUMENT
// without audio) and its record. TRANSCRIBE_OK after the last one.
transcribe_status run_batch_one_by_one(transcribe_session& session, const float* const* pcm,
                                       const std::int32_t* n_samples, std::int32_t n,
                                       const transcribe_run_params& params);

}  // namespace transcribe::causal_lm
