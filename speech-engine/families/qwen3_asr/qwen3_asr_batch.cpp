// Several utterances in one call: every phase batched (parallel front ends, one encoder graph,
// one prefill into a batched cache, one step graph for all) when the decoder uses flash
// attention, dumping is off and there is more than one utterance; otherwise one by one.
#include "speech-engine/families/qwen3_asr/qwen3_asr_batch.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/log/milliseconds.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_decoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_encoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_inputs.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_prompt.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <numeric>

namespace transcribe::qwen3_asr {
namespace {

// Sizes handed to transcribe_reset_graph_ctx, one for each graph of a batch. The three graphs take
// turns in the session's one graph_ctx, so whatever a phase produces must be read back into
// BatchState before the next reset.
constexpr std::size_t kBatchEncoderCtxMib = 16;
constexpr std::size_t kBatchPrefillCtxMib = 32;
constexpr std::size_t kBatchStepCtxMib = 16;

}  // namespace

// Expects a freshly built BatchState: an accepted utterance gets valid = 1, and a rejected one
// just keeps its 0 without failing the call. A status other than OK therefore concerns the whole
// batch.
transcribe_status encode_batch(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm,
                               const std::int32_t* n_samples, std::int32_t n, BatchState& b) {
  const QwenAsrHParams& h = m.hparams;
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<std::vector<float>> mels(count);
  std::vector<std::int32_t> frames(count, 0);
  std::int64_t start = ggml_time_us();
  const int workers = s.n_threads >= 1 ? s.n_threads : transcribe_clamp_n_threads(8);
  // Each worker writes only slot u of mels, frames and valid, so no lock is needed. That relies on
  // valid holding whole bytes, since a vector<bool> would pack neighbouring flags into one shared
  // word.
  transcribe_parallel_for(n, workers, [&](int i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (pcm[u] == nullptr || n_samples[u] < 1) return true;
    std::int32_t bins = 0;
    if (m.frontend->compute(pcm[u], static_cast<std::uint64_t>(n_samples[u]), mels[u], bins, frames[u], 1) == 0) {
      b.valid[u] = 1;
    }
    return true;
  });
  b.mel_us += ggml_time_us() - start;

  std::int32_t n_chunks_max = 1;
  std::vector<MelView> views(count);
  // Counts start at 1 and are never set lower, for rejected utterances too. A row with nothing
  // visible would leave the attention softmax only masked positions to work on.
  std::vector<std::int32_t> visible(count, 1);
  std::int32_t tokens_per_chunk = 0;
  // The graph is as deep as the longest utterance: chunk counts of 2, 5 and 3 give n_chunks_max =
  // 5. One tokens_per_chunk, the last one seen, sizes the position table for the whole batch, so
  // the layouts must agree on it.
  for (std::size_t u = 0; u < count; ++u) {
    if (!b.valid[u]) continue;
    const QwenAsrChunkLayout layout = chunk_layout(frames[u], h);
    if (layout.n_chunks < 1) {
      b.valid[u] = 0;
      continue;
    }
    b.t_enc[u] = layout.n_audio_tokens;
    visible[u] = std::max(layout.n_audio_tokens, 1);
    tokens_per_chunk = layout.tokens_per_chunk;
    n_chunks_max = std::max(n_chunks_max, layout.n_chunks);
    // The view points into mels, which must neither be resized nor go away before chunked_mel has
    // read it. Rejected utterances keep an empty view.
    views[u] = MelView{&mels[u], frames[u]};
  }
  // With nothing left to encode this is still OK; run_batch then counts no valid utterance and
  // writes the error records.
  if (std::none_of(b.valid.begin(), b.valid.end(), [](std::uint8_t v) { return v != 0; })) return TRANSCRIBE_OK;

  if (transcribe_status status = transcribe_reset_graph_ctx(&s, kBatchEncoderCtxMib); status != TRANSCRIBE_OK) {
    return status;
  }
  // The batch dimension is n, not the number of valid utterances, so an utterance keeps its index
  // u in the output.
  const QwenAsrBatchEncoderGraph g =
      build_encoder_graph_batched(s.graph_ctx, m.weights, h, n_chunks_max, n, s.enc_flash);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // prefill_batch and the step loop use the scheduler without ensuring it themselves, so this
  // phase has to come first.
  if (!ensure_sched(s)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  // Input tensors have no memory until the graph is allocated, which is why the values are set
  // only afterwards.
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  set_values(g.mel_in, chunked_mel(h, views, n_chunks_max));
  set_values(g.pos_emb, sinusoid_positions(h.enc_d_model, tokens_per_chunk, 10000.0));
  set_values(g.attn_mask, padded_encoder_mask(g.padded_tokens, visible));
  transcribe_set_n_threads(s.sched, s.n_threads);
  start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  b.enc_us += ggml_time_us() - start;

  const std::size_t width = static_cast<std::size_t>(h.enc_output_dim);
  const std::size_t padded = static_cast<std::size_t>(g.padded_tokens);
  std::vector<float> all(width * padded * count);
  ggml_backend_tensor_get(g.output, all.data(), 0, all.size() * sizeof(float));
  // Cuts the padding off again. With 40 padded tokens of width 4, utterance 2 starts at float 2 x
  // 40 x 4 = 320, and with 25 audio tokens it keeps the 100 floats from there.
  for (std::size_t u = 0; u < count; ++u) {
    if (!b.valid[u]) continue;
    const float* first = all.data() + u * padded * width;
    b.enc_out[u].assign(first, first + static_cast<std::size_t>(b.t_enc[u]) * width);
  }
  return TRANSCRIBE_OK;
}

// Lays the prompts out as n rows of the longest prompt's length, each padded on the right. The
// batched cache must already be made for n utterances, with room for that length. All prompts must
// have their audio start at prefix_len.
transcribe_status prefill_batch(QwenAsrSession& s, const QwenAsrModel& m, std::int32_t n, std::int32_t prefix_len,
                                BatchState& b) {
  const QwenAsrHParams& h = m.hparams;
  const std::size_t count = static_cast<std::size_t>(n);
  std::int32_t t_prompt_max = 0;
  std::int32_t t_enc_max = 0;
  for (std::size_t u = 0; u < count; ++u) {
    if (!b.valid[u]) continue;
    t_prompt_max = std::max(t_prompt_max, static_cast<std::int32_t>(b.prompts[u].size()));
    t_enc_max = std::max(t_enc_max, b.t_enc[u]);
  }
  // Leaves first_token untouched, since there is no prompt to take a token from.
  if (t_prompt_max == 0) return TRANSCRIBE_OK;
  if (transcribe_status status = transcribe_reset_graph_ctx(&s, kBatchPrefillCtxMib); status != TRANSCRIBE_OK) {
    return status;
  }
  const QwenAsrBatchPrefillGraph g = build_prefill_graph_batched(s.graph_ctx, m.weights, h, s.kv_batched, t_prompt_max,
                                                                 std::max(t_enc_max, 1), n, s.dec_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;

  const std::size_t tp = static_cast<std::size_t>(t_prompt_max);
  // Also the stride for reading enc_out, which encode_batch wrote with enc_output_dim, so the two
  // widths have to be equal.
  const std::size_t width = static_cast<std::size_t>(h.dec_hidden_size);
  std::vector<std::int32_t> ids(tp * count, 0);
  std::vector<float> audio(width * tp * count, 0.0f);
  // Stays 1 where the prompt's own ids count and becomes 0 exactly at the rows that receive
  // encoder output in audio.
  std::vector<float> keep(tp * count, 1.0f);
  std::vector<std::int64_t> rows(tp * count);
  std::vector<std::int32_t> last(count, 0);
  for (std::size_t u = 0; u < count; ++u) {
    // Filled before the validity check, so that a rejected utterance still has cache rows and a
    // last index within range.
    for (std::size_t l = 0; l < tp; ++l) rows[u * tp + l] = static_cast<std::int64_t>(l);
    // Rows of the flattened [H, n x T_prompt_max] hidden state: utterance u starts at u x T_prompt_max.
    last[u] = static_cast<std::int32_t>(u * tp);
    if (!b.valid[u]) continue;
    std::copy(b.prompts[u].begin(), b.prompts[u].end(), ids.begin() + static_cast<std::ptrdiff_t>(u * tp));
    for (std::int32_t t = 0; t < b.t_enc[u]; ++t) {
      // With a longest prompt of 100 and prefix_len 9, the first audio token of utterance 1 goes
      // to row 100 + 9 = 109.
      const std::size_t row = u * tp + static_cast<std::size_t>(prefix_len + t);
      std::copy_n(b.enc_out[u].data() + static_cast<std::size_t>(t) * width, width, audio.data() + row * width);
      keep[row] = 0.0f;
    }
    // The next token is predicted from the last real prompt token, not from the padding: an
    // 80-token prompt in utterance 1, with rows of 100, gives 100 + 79 = 179.
    last[u] += static_cast<std::int32_t>(b.prompts[u].size()) - 1;
  }
  // One set of positions and one causal mask serve every utterance. This works because the padding
  // follows the prompt, and a causal mask keeps later positions out of sight of earlier ones.
  std::vector<std::int32_t> positions(tp);
  std::iota(positions.begin(), positions.end(), 0);
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(t_prompt_max);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.audio_dense, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(std::int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(std::int32_t));
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Rejected utterances get an entry too, but it means nothing; check valid before using it.
  b.first_token.assign(count, 0);
  ggml_backend_tensor_get(g.argmax, b.first_token.data(), 0, count * sizeof(std::int32_t));
  return TRANSCRIBE_OK;
}

// A failed utterance is noted in its record and the loop goes on, so OK here does not mean that
// each one succeeded. An abort ends the loop early and leaves fewer than n records.
transcribe_status run_batch_fallback(QwenAsrSession& s, const float* const* pcm, const std::int32_t* n_samples,
                                     std::int32_t n, const transcribe_run_params& params) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // An utterance without audio never reaches run(), so without this its record could pick up the
    // result of the one before.
    s.clear_result();
    s.truncated = false;
    const transcribe_status status =
        pcm[i] != nullptr && n_samples[i] > 0 ? s.run(pcm[i], n_samples[i], params) : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    causal_lm::append_run_record(s, status);
  }
  return TRANSCRIBE_OK;
}

// On OK every utterance has a record, in input order, and its own failure is found there. An error
// in a shared phase of the batched path returns before any record is added.
transcribe_status QwenAsrSession::run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                                            const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n < 1 || model == nullptr || qwen().backends.backends.empty() ||
      !qwen().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Read the dump switch before asking for it, so a first batch already sees it.
  transcribe_dump_init();
  if (!dec_flash || transcribe_dump_enabled() || n == 1) return run_batch_fallback(*this, pcm, n_samples, n, params);
  const QwenAsrModel& m = qwen();
  const QwenAsrHParams& h = m.hparams;
  // An empty language string counts as no hint. The hint is encoded once for all prompts, so an
  // unsupported language refuses the whole batch before any audio is processed.
  const bool hinted = params.language != nullptr && params.language[0] != '\0';
  std::vector<std::int32_t> hint;
  if (hinted && language_hint(m.tokenizer_, params.language, hint) != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const std::int64_t start = ggml_time_us();
  BatchState b(n);
  if (transcribe_status status = encode_batch(*this, m, pcm, n_samples, n, b); status != TRANSCRIBE_OK) return status;
  const std::int64_t encode_pass_us = ggml_time_us() - start;

  const std::size_t count = static_cast<std::size_t>(n);
  const std::int32_t context = causal_lm::context_limit(h.max_position_embeddings, n_ctx);
  // The default covers utterances that encode_batch turned down; the length check below overwrites
  // it for those that are too long.
  std::vector<transcribe_status> statuses(count, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  std::int32_t t_prompt_max = 0;
  std::int32_t prefix_len = kPromptPrefix;
  std::vector<std::int64_t> audio_positions;
  for (std::size_t u = 0; u < count; ++u) {
    if (!b.valid[u]) continue;
    build_prompt(h, m.chat, b.t_enc[u], hinted ? &hint : nullptr, b.prompts[u], audio_positions);
    prefix_len = static_cast<std::int32_t>(audio_positions.front());
    const std::int32_t t_prompt = static_cast<std::int32_t>(b.prompts[u].size());
    // The prompt and the full generation budget must fit together. If the budget were 256 and the
    // context 4096, a prompt of 3840 would pass and one of 3841 would be refused.
    if (context < t_prompt + kGenerationBudget) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "qwen3_asr run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens exceed "
                     "the %d-token context. See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(u), b.t_enc[u], t_prompt - b.t_enc[u], context);
      // Drops only this utterance; the later phases skip it while the others continue.
      b.valid[u] = 0;
      statuses[u] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    t_prompt_max = std::max(t_prompt_max, t_prompt);
  }
  const std::int32_t n_valid =
      static_cast<std::int32_t>(std::count_if(b.valid.begin(), b.valid.end(), [](std::uint8_t v) { return v != 0; }));
  if (n_valid == 0) {
    for (std::size_t u = 0; u < count; ++u) batch_records.emplace_back().status = statuses[u];
    return TRANSCRIBE_OK;
  }

  // Rounding up lets batches of similar length ask for the same cache size and reuse it. A need of
  // 1300 becomes 2048, or 1500 if that is the context. The capped size is still enough, because
  // each remaining utterance passed the length check against the same context.
  const std::int32_t p = causal_lm::power_of_two_cover(t_prompt_max + kGenerationBudget, kKvFloor);
  const std::int32_t max_n_kv = context < p ? context : p;
  // The cache is reused only on an exact match of batch size and length, and is cleared so that
  // nothing of the previous batch remains.
  if (kv_batched.k != nullptr && kv_batched_n == n && kv_batched_ctx == max_n_kv) {
    causal_lm::kv_clear(kv_batched);
  } else {
    causal_lm::kv_free(kv_batched);
    if (!causal_lm::kv_init_batched(kv_batched, m.primary_backend, max_n_kv, h.dec_n_kv_heads, h.dec_head_dim,
                                    h.dec_n_layers, n, kv_type_for(precision))) {
      // Zeroed so that the recorded shape does not go on describing the cache that was just freed.
      kv_batched_n = 0;
      kv_batched_ctx = 0;
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out "
                  "of memory. Lower transcribe_session_params.n_ctx or the batch size.",
                  max_n_kv, n);
    }
    kv_batched_n = n;
    kv_batched_ctx = max_n_kv;
  }
  const std::int64_t prefill_start = ggml_time_us();
  if (transcribe_status status = prefill_batch(*this, m, n, prefix_len, b); status != TRANSCRIBE_OK) return status;
  causal_lm::GenerateInput input;
  input.active = b.valid;
  input.first_token = b.first_token;
  input.next_position.assign(count, 0);
  for (std::size_t u = 0; u < count; ++u) {
    // Prompt tokens occupy positions 0 to size - 1, so an 80-token prompt continues at 80, over
    // the first padded row if it has any.
    if (b.valid[u]) input.next_position[u] = static_cast<std::int32_t>(b.prompts[u].size());
  }
  const std::int64_t prefill_us = ggml_time_us() - prefill_start;

  // Safe to drop the prefill graph now: its tokens are in b.first_token and its keys and values in
  // kv_batched.
  if (transcribe_status status = transcribe_reset_graph_ctx(this, kBatchStepCtxMib); status != TRANSCRIBE_OK) {
    return status;
  }
  const QwenAsrBatchStepGraph sg =
      build_step_graph_batched(graph_ctx, m.weights, h, kv_batched, max_n_kv, n, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const EncDecStepIO io{sg.input_ids, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  std::vector<std::vector<std::int32_t>> generated(count);
  for (std::size_t u = 0; u < count; ++u) {
    // The prefill already chose the first output token, so it has to open the list that generation
    // extends.
    if (b.valid[u]) generated[u] = {b.first_token[u]};
  }
  causal_lm::GenerateStats stats;
  std::vector<std::uint8_t> cut;
  if (transcribe_status status = causal_lm::generate_batched(this, sched, io, n, max_n_kv, h.eos_id, kGenerationBudget,
                                                             input, generated, &stats, &cut);
      status != TRANSCRIBE_OK) {
    return status;
  }

  // Shared phases have no time per utterance, so each valid one is charged an equal part: 900 us
  // over 4 is 225 us. The early return above guarantees at least one. Prefill time is not
  // included; it appears only in the performance log.
  const double share = n_valid;
  for (std::size_t u = 0; u < count; ++u) {
    if (!b.valid[u]) {
      batch_records.emplace_back().status = statuses[u];
      continue;
    }
    transcribe::transcribe_batch_record record = parse_output(m, generated[u], n_samples[u], hinted);
    // A cut utterance keeps the text parsed so far and only its status changes. The session's
    // truncated flag is raised if any utterance was cut.
    if (u < cut.size() && cut[u]) {
      truncated = true;
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    record.frontend_us = static_cast<std::int64_t>(b.mel_us / share);
    record.encode_us = static_cast<std::int64_t>(b.enc_us / share);
    record.decode_us = static_cast<std::int64_t>(stats.elapsed_us / share);
    batch_records.push_back(std::move(record));
  }
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(kLogPerf,
                   "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                   "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
                   "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                   n, n_valid, max_n_kv, stats.n_steps, n_valid, ms(encode_pass_us), ms(b.mel_us), ms(b.enc_us),
                   ms(prefill_us), ms(stats.elapsed_us),
                   stats.n_steps > 0 ? ms(stats.elapsed_us) / stats.n_steps : 0.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
