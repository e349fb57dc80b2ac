#pragma once
// The decoding passes the encoder-decoder families run over the graphs of decoder_graphs.h: the
// prompt pass, greedy decoding one fresh graph per token (CPU-like back ends) or over one window
// graph built once (GPU back ends), and the step callback of the shared batched decode. The
// family keeps its session, its cache and its messages; these passes only drive the graphs.

#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/blocks/encdec/decoder_cache.h"
#include "speech-engine/blocks/encdec/decoder_graphs.h"
#include "speech-engine/core/model/session.h"
#include "speech-engine/include/transcribe.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace transcribe::encdec {

// The greedy decode of one utterance so far.
struct DecodeState {
  std::vector<std::int32_t> output;  // predicted tokens, the end token left out
  std::int32_t current = 0;          // the last prediction, fed to the next step
  std::int32_t n_past = 0;           // cache rows written
  std::int32_t budget = 0;           // most tokens the run may produce, the first one included
  std::int64_t start_us = 0;
};

// The family's log lines of the passes (printf forms, owner prefix included). The argument list
// of each is fixed; a null warning is not logged.
struct DecoderPassMessages {
  const char* prompt_context = "";    // ()
  const char* prompt_build = "";      // ()
  const char* prompt_alloc = "";      // ()
  const char* prompt_compute = "";    // (ggml status)
  const char* step_context = "";      // ()
  const char* step_build = "";        // (n_past)
  const char* step_alloc = "";        // ()
  const char* step_compute = "";      // (ggml status, n_past)
  const char* cache_full = nullptr;   // warning (n_past)
  const char* window_context = "";    // ()
  const char* window_build = "";      // ()
  const char* window_alloc = "";      // ()
  const char* window_compute = "";    // (ggml status, n_past)
  const char* window_full = nullptr;  // warning (window rows, n_past)
};

// What a family lends the passes for one run.
struct DecoderRun {
  transcribe_session* session = nullptr;  // abort callback, result clearing
  ggml_backend_sched_t sched = nullptr;
  std::function<bool(std::size_t bytes)> new_context;  // recreates the session's graph context
  ggml_context* const* context = nullptr;              // that context
  DecoderWeights weights;
  DecoderSpec spec;
  const DecoderCache* cache = nullptr;
  std::int32_t end_token = -1;
  std::int32_t max_new_tokens = 0;
  bool flash = true;
  const DecoderPassMessages* messages = nullptr;
  std::function<void(const DecodeState&)> finish;        // the result of the tokens so far
  std::function<void(const DecoderGraph&)> dump_prompt;  // while dumping, after the prompt; may be empty
};

// Back-end kinds decoded one fresh graph per token (unknown, CPU, accelerator).
bool decodes_per_token(std::int32_t backend_kind);

// Rows of a single run's self cache: the session's n_ctx when 0 < n_ctx < the model's, else the
// model's.
std::int32_t single_cache_positions(std::int32_t session_n_ctx, std::int32_t model_positions);

// Rows of a batch run's self caches: the smaller of the single rule and the first power of two
// from 1024 that holds the prompt and the generation cap.
std::int32_t batch_cache_positions(std::int32_t session_n_ctx, std::int32_t model_positions, std::int32_t prompt_len,
                                   std::int32_t max_new_tokens);

// Index of the first maximum; fewer than two values give 0.
std::int32_t first_argmax(const std::vector<float>& values);

// The prompt over rows 0 .. P - 1 (causal mask), then clears the session result and takes the
// first prediction (from the full logits while dumping). Sets n_past = P and the budget
// min(n_ctx - P, max_new_tokens). The caller makes sure the cache holds the prompt.
transcribe_status prompt_pass(DecoderRun& run, std::span<const std::int32_t> prompt, std::int32_t T_enc,
                              DecodeState& d);

// Decodes until the end token, the budget or the cache's last row, one fresh graph per token.
// TRANSCRIBE_OK when decoding stopped by one of those; TRANSCRIBE_ERR_ABORTED on abort; a step
// that cannot be built, allocated or computed logs its message and answers
// TRANSCRIBE_ERR_GGUF_LOAD or TRANSCRIBE_ERR_OUT_OF_MEMORY. Every non-OK answer first runs
// `finish`, so the text so far is kept.
transcribe_status per_token_loop(DecoderRun& run, std::int32_t T_enc, DecodeState& d);

// The same over one step graph of min(window, n_ctx) rows, the window the first power of two
// from 1024 that holds prompt_len + budget; the mask opens one row per step.
transcribe_status windowed_loop(DecoderRun& run, std::int32_t prompt_len, std::int32_t T_enc, DecodeState& d);

// The batched decode's step callback over `cache` (batched, filled for T_enc_max frames and B
// utterances): a 16 MiB graph context, the batched step graph, its allocation and the cross
// mask (F16 [T_enc_max, B]) uploaded. `run` and `cross_mask` must outlive the callback.
EncDecStepCallback batched_step(DecoderRun& run, std::int32_t T_enc_max, std::int32_t B,
                                const std::vector<ggml_fp16_t>& cross_mask);

}  // namespace transcribe::encdec
