// Several utterances in one call: parallel front ends, encoders one after another, then one
// prefill and one step graph for every accepted utterance (flash attention only); one by one
// through run() when the decoder's flash attention is off, dumping is on or there is only one.
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/granite/granite_decoder_graph.h"
#include "speech-engine/families/granite/granite_encoder_graph.h"
#include "speech-engine/families/granite/granite_model.h"
#include "speech-engine/families/granite/granite_prompt.h"
#include "speech-engine/families/granite/granite_run.h"

#include "ggml-alloc.h"

#include <algorithm>

namespace transcribe::granite {
namespace {

// Sizes of the graph context, which is reset once for the prefill graph and once more for the step
// graph.
constexpr std::size_t kBatchPrefillCtxMib = 64;
constexpr std::size_t kBatchStepCtxMib = 32;
// Level of the performance reports.
constexpr int kLogPerformance = 4;

// What one input carries through the stages. Zero frames mean that the front end gave nothing and
// the encoder is skipped. The status starts as an invalid argument, so an utterance dropped early
// needs no further marking; only one that is too long gets another error.
struct Utterance {
  std::vector<float> features;
  std::int32_t frames = 0;
  std::vector<float> audio;
  causal_lm::AudioPrompt prompt;
  bool accepted = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
};

// Adds a record that keeps its defaults apart from the status, so a refused utterance still takes
// its place in the list.
void append_empty(transcribe_session& s, transcribe_status status) { s.batch_records.emplace_back().status = status; }

}  // namespace

// Trouble with one utterance ends up in its record and the call still succeeds; trouble with
// something shared, such as the prompt, the cache or a graph, ends the call. On the batched road
// records are added only at the end, in input order, so a call that fails before that adds none.
transcribe_status GraniteSession::run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                                            const transcribe_run_params& params) {
  // The model pointer is tested before granite() is used; the order of these conditions matters.
  if (pcm == nullptr || n_samples == nullptr || n < 1 || model == nullptr || granite().backends.backends.empty() ||
      !granite().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_dump_init();
  // Whether dumping is on is asked only after the dump has been set up by the line above.
  if (!dec_flash || transcribe_dump_enabled() || n == 1) {
    return causal_lm::run_batch_one_by_one(*this, pcm, n_samples, n, params);
  }
  const GraniteModel& m = granite();
  const GraniteHParams& h = m.hparams;
  std::vector<std::int32_t> prefix;
  std::vector<std::int32_t> suffix;
  // All utterances share one set of parameters, so the text before and after the audio is built
  // once, and a failure refuses the whole batch.
  if (build_prompt(m, &params, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto count = static_cast<std::size_t>(n);
  std::vector<Utterance> u(count);
  const std::int32_t limit = causal_lm::context_limit(h.max_position_embeddings, n_ctx);

  // Front ends side by side, one thread each.
  std::int64_t start = ggml_time_us();
  // With no thread count set on the session, up to eight workers are used. The parallelism is
  // across utterances, so each front end gets a single thread.
  const int workers = n_threads >= 1 ? n_threads : transcribe_clamp_n_threads(8);
  // Each worker writes only to its own element of a vector that already has its full size, so no
  // lock is needed. A failing front end also returns true and reports itself through a frame count
  // of zero.
  transcribe_parallel_for(n, workers, [&](int i) {
    const auto index = static_cast<std::size_t>(i);
    if (pcm[index] != nullptr && n_samples[index] > 0 &&
        mel_stack(*m.frontend, pcm[index], n_samples[index], 1, u[index].features, u[index].frames) != TRANSCRIBE_OK) {
      u[index].frames = 0;
    }
    return true;
  });
  const std::int64_t mel_us = ggml_time_us() - start;

  // Encoders one utterance at a time.
  std::int64_t encode_total = 0;
  std::int32_t t_max = 0;
  std::int32_t n_audio_max = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Asked before each encoder run, so an abort takes effect between utterances and need not wait
    // for the whole batch.
    if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[i];
    if (x.frames < 1) continue;
    std::int32_t audio_count = 0;
    // Both timers are given the same total, so the encoder and the projection are reported as one
    // figure. On failure the utterance keeps its initial error status and the loop goes on.
    if (encode_one(*this, x.features, x.frames, x.audio, audio_count, &encode_total, &encode_total,
                   "granite encode_one") != TRANSCRIBE_OK ||
        audio_count < 1) {
      continue;
    }
    x.prompt = causal_lm::lay_out_audio_prompt(prefix, audio_count, 0, suffix);
    const auto t_prompt = static_cast<std::int32_t>(x.prompt.tokens.size());
    // The prompt, audio positions included, must leave the full generation reserve within the
    // context; an exact fit is accepted. The sum is made in 64 bits so that it cannot overflow.
    if (std::int64_t{limit} < std::int64_t{t_prompt} + kGenerationReserve) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "granite run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no "
                     "room for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     static_cast<int>(i), audio_count, t_prompt - audio_count, limit, t_prompt + kGenerationReserve);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.accepted = true;
    x.status = TRANSCRIBE_OK;
    // Only accepted utterances count towards the maxima, so an overlong one that was refused does
    // not widen the prefill or the cache for the others.
    t_max = std::max(t_max, t_prompt);
    n_audio_max = std::max(n_audio_max, audio_count);
  }
  const auto accepted =
      static_cast<std::int32_t>(std::count_if(u.begin(), u.end(), [](const Utterance& x) { return x.accepted; }));
  // Nothing is left to decode, so the cache and the graphs are skipped; the call succeeds and each
  // record tells why its utterance was refused.
  if (accepted == 0) {
    for (const Utterance& x : u) append_empty(*this, x.status);
    return TRANSCRIBE_OK;
  }

  // The batched cache, kept while the batch and its length stay the same.
  const std::int32_t kv_len = batch_cache_length(t_max + kGenerationReserve, limit);
  // The cache has a row for each of the n utterances, refused ones included, so the row number is
  // the utterance's index. It is reused only if both batch size and length match exactly, and then
  // its old content has to be cleared.
  if (kv_batched.k != nullptr && kv_batched_n == n && kv_batched_ctx == kv_len) {
    causal_lm::kv_clear(kv_batched);
  } else {
    causal_lm::kv_free(kv_batched);
    // The remembered sizes are zeroed before the new allocation and set again only after it
    // succeeds, so a failed attempt cannot be taken for a usable cache by the next call.
    kv_batched_n = 0;
    kv_batched_ctx = 0;
    if (!causal_lm::kv_init_batched(kv_batched, m.primary_backend, kv_len, h.dec_n_kv_heads, h.dec_head_dim,
                                    h.dec_n_layers, n, kv_type_for(precision))) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) \xE2\x80\x94 out of "
                  "memory.",
                  kv_len, n);
    }
    kv_batched_n = n;
    kv_batched_ctx = kv_len;
  }

  // One prefill of every accepted prompt.
  start = ggml_time_us();
  if (transcribe_reset_graph_ctx(this, kBatchPrefillCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite run_batch: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const GranitePrefillBatchGraph pg =
      prefill_batched(graph_ctx, m.weights, h, kv_batched, t_max, std::max(1, n_audio_max), n, dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler still holds the allocation of the last encoder graph, which must be let go
  // before another graph is placed.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite run_batch: batched prefill graph allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<causal_lm::PrefillUtterance> rows(count);
  // The rows point into the utterances' prompts and audio, so those must stay unchanged until the
  // inputs have been built. Refused utterances keep a row, marked as not accepted.
  for (std::size_t i = 0; i < count; ++i) rows[i] = {u[i].accepted, &u[i].prompt, u[i].audio.data()};
  causal_lm::BatchedPrefillInputs in;
  if (!causal_lm::batched_prefill_inputs(rows, t_max, h.dec_hidden, in)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Input tensors have memory only once the scheduler has allocated the graph, so the values are
  // written after that step and before the computation.
  causal_lm::set_batched_prefill_inputs(pg.inputs, in, in.last);
  transcribe_set_n_threads(sched, n_threads);
  if (ggml_backend_sched_graph_compute(sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The prefill gives one token per row. They are copied out now because the context is reset for
  // the step graph next, which ends the life of the prefill's tensors.
  std::vector<std::int32_t> first(count, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, count * sizeof(std::int32_t));
  const std::int64_t prefill_us = ggml_time_us() - start;

  // One step graph for every utterance.
  if (transcribe_reset_graph_ctx(this, kBatchStepCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite run_batch: step compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  // Built on the cache that the prefill has just filled, so the cache must not be cleared between
  // the two graphs.
  const GraniteStepBatchGraph sg = step_batched(graph_ctx, m.weights, h, kv_batched, kv_len, n, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite run_batch: batched step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  transcribe_set_n_threads(sched, n_threads);
  causal_lm::GenerateInput input;
  input.active.assign(count, 0);
  input.first_token = first;
  input.next_position.assign(count, 0);
  std::vector<std::vector<std::int32_t>> generated(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].accepted) continue;
    input.active[i] = 1;
    // Each utterance goes on from the end of its own prompt, not from the longest one: with
    // prompts of 40 and 60 tokens the next positions are 40 and 60.
    input.next_position[i] = static_cast<std::int32_t>(u[i].prompt.tokens.size());
    // The token from the prefill is already the first one of the output, so the list starts with
    // it. Refused utterances stay inactive with an empty list.
    generated[i] = {first[i]};
  }
  const EncDecStepIO io{sg.inputs.token_ids, sg.inputs.positions, sg.inputs.cache_rows,
                        sg.inputs.masks,     sg.argmax,           sg.graph};
  causal_lm::GenerateStats stats;
  std::vector<std::uint8_t> cut;
  if (transcribe_status status = causal_lm::generate_batched(this, sched, io, n, kv_len, h.eos_id, kGenerationReserve,
                                                             input, generated, &stats, &cut);
      status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    // The longest list stands for the number of steps, since all utterances advance together; the
    // time per step is printed as zero if there is none.
    std::size_t longest = 0;
    for (const auto& list : generated) longest = std::max(longest, list.size());
    const double loop_ms = static_cast<double>(stats.elapsed_us) / 1000.0;
    transcribe_log(kLogPerformance,
                   "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                   "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
                   n, kv_len, static_cast<int>(longest), t_max, std::max(1, n_audio_max),
                   static_cast<double>(mel_us) / 1000.0, static_cast<double>(encode_total) / 1000.0, n,
                   static_cast<double>(prefill_us) / 1000.0, loop_ms,
                   longest == 0 ? 0.0 : loop_ms / static_cast<double>(longest));
  }

  // Stage times are measured for the whole batch and split evenly over the accepted utterances: 90
  // ms of front end with three accepted gives 30 ms each. The early return above guarantees at
  // least one.
  const double share = accepted;
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].accepted) {
      append_empty(*this, u[i].status);
      continue;
    }
    std::vector<std::int32_t>& tokens = generated[i];
    // The end token is not part of the text. It is missing when the output was cut short, hence
    // the test, and if it was the only token the text is made from an empty list.
    if (!tokens.empty() && tokens.back() == h.eos_id) tokens.pop_back();
    transcribe_batch_record record;
    fill_result(m, tokens, duration_ms(m, n_samples[i]), params.timestamps == TRANSCRIBE_TIMESTAMPS_WORD, record.text,
                record.words, record.segments, record.timestamp_kind);
    record.valid = true;
    record.status = TRANSCRIBE_OK;
    // An utterance that ran out of room keeps its partial text and stays valid, but its status
    // says that it was truncated. The session's flag is set as soon as one utterance is cut, while
    // the call itself still returns OK.
    if (i < cut.size() && cut[i] != 0) {
      truncated = true;
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    record.frontend_us = static_cast<std::int64_t>(static_cast<double>(mel_us) / share);
    record.encode_us = static_cast<std::int64_t>(static_cast<double>(encode_total) / share);
    record.decode_us = static_cast<std::int64_t>(static_cast<double>(stats.elapsed_us) / share);
    batch_records.push_back(std::move(record));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
