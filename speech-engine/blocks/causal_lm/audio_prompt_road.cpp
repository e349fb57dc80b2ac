/*
 * Carries an utterance from sizing to its stored result. The sizing helpers bound the context,
 * cache and token budget; kv_prepare readies the cache, and splice_audio and causal_mask_f16
 * supply the prefill's embeddings and mask. After the prefill, greedy_decode extends a token list
 * that must already hold the first generated token, sharing the cache and one step graph across
 * steps. note_truncation then judges how that list ended, and run_batch_one_by_one repeats the
 * session's run per utterance, keeping a record of each.
 */
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"

#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <limits>

namespace transcribe::causal_lm {

std::int32_t context_limit(std::int32_t max_positions, std::int32_t session_n_ctx) {
  return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

std::int32_t power_of_two_cover(std::int32_t need, std::int32_t floor) {
  // Doubling starts from floor, so the result is a power of two only if floor is one: need 300
  // gives 512 from floor 256, but 400 from floor 100. The 2^30 bound stops the doubling before it
  // can overflow.
  std::int32_t p = floor > 0 ? floor : 1;
  while (p < need && p < (1 << 30)) p *= 2;
  return p;
}

std::int32_t generation_budget(std::int32_t reserve, std::int32_t n_audio, std::int32_t context,
                               std::int32_t prompt_len) {
  const std::int32_t wanted = n_audio > reserve ? n_audio : reserve;
  // Zero or negative once the prompt fills the context, and returned as such; greedy_decode then
  // takes no step. With reserve 64, 100 audio tokens, context 448 and prompt 400, wanted is 100,
  // room is 48 and the budget is 48.
  const std::int32_t room = context - prompt_len;
  return wanted < room ? wanted : room;
}

std::int32_t cache_length(std::int32_t need, std::int32_t floor, std::int32_t context) {
  const std::int32_t p = power_of_two_cover(need, floor);
  // The cap wins even over need: need 300, floor 256 and context 280 give 280.
  return context < p ? context : p;
}

void kv_clear(KvCache& cache) {
  if (cache.buffer != nullptr) ggml_backend_buffer_clear(cache.buffer, 0);
  cache.counters = {0, 0};
}

bool kv_prepare(KvCache& cache, ggml_backend_t backend, std::int32_t length, std::int32_t n_head_kv,
                std::int32_t head_dim, std::int32_t n_layers, std::int32_t kv_type) {
  // Length is the only property compared, so a reused cache must have been created with the same
  // heads, layers and type. The fall through to kv_init relies on kv_free leaving cache.k null.
  if (cache.k != nullptr && cache.n_ctx < length) kv_free(cache);
  if (cache.k != nullptr) {
    kv_clear(cache);
    return true;
  }
  return kv_init(cache, backend, length, n_head_kv, head_dim, n_layers, kv_type);
}

ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* token_emb, ggml_tensor* audio, std::int32_t prefix_len,
                          std::int32_t n_audio, std::int32_t suffix_len) {
  if (ctx == nullptr || token_emb == nullptr || audio == nullptr || prefix_len < 0 || suffix_len < 0 ||
      audio->ne[0] != token_emb->ne[0] || audio->ne[1] != n_audio ||
      std::int64_t{prefix_len} + n_audio + suffix_len != token_emb->ne[1]) {
    return nullptr;
  }
  const std::size_t row = token_emb->nb[1];
  ggml_tensor* x = audio;
  if (prefix_len > 0) {
    // The view shares memory with token_emb; ggml_cont turns it into a contiguous tensor of its
    // own before the concatenation along the row dimension.
    ggml_tensor* prefix = ggml_cont(ctx, ggml_view_2d(ctx, token_emb, token_emb->ne[0], prefix_len, row, 0));
    x = ggml_concat(ctx, prefix, x, 1);
  }
  if (suffix_len > 0) {
    // Skips the prefix and placeholder rows: with prefix 3, audio 5 and suffix 2, the view starts
    // at row 8 of 10.
    ggml_tensor* suffix = ggml_cont(ctx, ggml_view_2d(ctx, token_emb, token_emb->ne[0], suffix_len, row,
                                                      row * static_cast<std::size_t>(prefix_len + n_audio)));
    x = ggml_concat(ctx, x, suffix, 1);
  }
  return x;
}

std::vector<ggml_fp16_t> causal_mask_f16(std::int32_t T) {
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  // Everything starts closed and the loop opens the lower triangle. For T = 3 the open columns are
  // 0, then 0 and 1, then 0 to 2.
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(T) * static_cast<std::size_t>(T), closed);
  for (std::int32_t i = 0; i < T; ++i) {
    for (std::int32_t j = 0; j <= i; ++j) mask[static_cast<std::size_t>(i) * T + j] = zero;
  }
  return mask;
}

std::int32_t host_argmax(const float* values, std::int64_t n) {
  std::int64_t best = 0;
  // Starting at 1 means an n below 2 yields index 0 without reading values.
  for (std::int64_t i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return static_cast<std::int32_t>(best);
}

transcribe_status greedy_decode(transcribe_session& session, ggml_backend_sched_t sched, const StepGraphIO& io,
                                const GreedyConfig& config, KvCache& cache, std::vector<std::int32_t>& tokens,
                                GreedyTiming* timing) {
  GreedyTiming t;
  const std::int64_t loop_start = ggml_time_us();
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(config.n_kv),
                                ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  std::int32_t p = config.start_position;
  // With start 5, n_kv 8 and budget 10, the steps write positions 5, 6 and 7, leaving at most four
  // tokens in the list. An empty list ends the loop at once, since there is no token to feed.
  while (!tokens.empty() && tokens.back() != config.eos_id &&
         static_cast<std::int32_t>(tokens.size()) < config.budget && p < config.n_kv) {
    if (config.abort_each_step && session.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    std::int64_t start = ggml_time_us();
    const std::int32_t token = tokens.back();
    const std::int64_t row = p;
    ggml_backend_tensor_set(io.input_id, &token, 0, sizeof(token));
    ggml_backend_tensor_set(io.position, &p, 0, sizeof(p));
    ggml_backend_tensor_set(io.kv_idx, &row, 0, sizeof(row));
    // The prefill's rows must all be visible at the first step; the host mask persists, so later
    // steps add just their own position.
    if (t.steps == 0) {
      for (std::int32_t j = 0; j <= p; ++j) mask[static_cast<std::size_t>(j)] = open;
    } else {
      mask[static_cast<std::size_t>(p)] = open;
    }
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (config.before_step) config.before_step(p);
    t.set_us += ggml_time_us() - start;
    start = ggml_time_us();
    if (const ggml_status status = ggml_backend_sched_graph_compute(sched, io.graph); status != GGML_STATUS_SUCCESS) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, config.compute_failed, static_cast<int>(status));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    t.step_compute_us.push_back(ggml_time_us() - start);
    t.compute_us += t.step_compute_us.back();
    if (config.after_step) config.after_step(p);
    start = ggml_time_us();
    std::int32_t next = 0;
    ggml_backend_tensor_get(io.argmax, &next, 0, sizeof(next));
    tokens.push_back(next);
    t.get_us += ggml_time_us() - start;
    ++p;
    // Advanced only after a successful compute, so on an early return the counters still describe
    // the last completed step.
    cache.counters = {p, p};
    ++t.steps;
  }
  t.loop_us = ggml_time_us() - loop_start;
  // Reached only on success; an abort or a failed compute leaves the caller's timing unwritten,
  // while tokens already appended stay in the list.
  if (timing != nullptr) *timing = t;
  return TRANSCRIBE_OK;
}

bool note_truncation(transcribe_session& session, const std::vector<std::int32_t>& tokens, std::int32_t eos_id,
                     const char* format) {
  // An empty list counts as truncated too.
  if (!tokens.empty() && tokens.back() == eos_id) return false;
  session.truncated = true;
  transcribe_log(TRANSCRIBE_LOG_WARNING, format, static_cast<int>(tokens.size()));
  return true;
}

void append_run_record(transcribe_session& session, transcribe_status status) {
  transcribe::transcribe_batch_record& record = session.batch_records.emplace_back();
  if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    session.snapshot_result(record, status);
  } else {
    record.status = status;
  }
}

transcribe_status run_batch_one_by_one(transcribe_session& session, const float* const* pcm,
                                       const std::int32_t* n_samples, std::int32_t n,
                                       const transcribe_run_params& params) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (session.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // Clearing first keeps the previous utterance's text and truncated flag out of this one's
    // record.
    session.clear_result();
    session.truncated = false;
    const transcribe_status status = pcm[i] != nullptr && n_samples[i] > 0 ? session.run(pcm[i], n_samples[i], params)
                                                                           : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A failed utterance is recorded and the batch moves on, so OK from this function does not
    // mean every utterance succeeded.
    append_run_record(session, status);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm
