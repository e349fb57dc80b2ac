// Several utterances in one call: the front ends in parallel, one encoder run per utterance, one
// prefill into a batched cache and one step graph for all, when the decoder uses flash attention,
// dumping is off and there is more than one utterance; otherwise one by one.
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/canary_qwen/canary_qwen_decoder_graph.h"
#include "speech-engine/families/canary_qwen/canary_qwen_run.h"

#include "ggml-alloc.h"

#include <algorithm>

namespace transcribe::canary_qwen {
namespace {

// Sizes in MiB of the graph context, which is reset once for the prefill graph and once for the
// step graph.
constexpr std::size_t kBatchPrefillCtxMib = 32;
constexpr std::size_t kBatchStepCtxMib = 16;

// State of one utterance from its samples to its prompt. The prefill rows point into prompt and
// frames, so the vector of utterances must not be resized after they are set.
struct Utterance {
  bool valid = false;
  // The status reported unless something else is set: null or empty audio, a failed front end and
  // a failed encoder run all end with it. Valid utterances take their status from their record
  // instead.
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  std::int32_t n_frames = 0;
  std::vector<float> frames;  // projected audio
  std::int32_t t_audio = 0;
  causal_lm::AudioPrompt prompt;
};

// Makes kv_batched hold n_utt utterances of n_ctx positions, cleared.
bool prepare_cache(CanaryQwenSession& s, std::int32_t n_ctx, std::int32_t n_utt) {
  const CanaryQwenHParams& h = s.canary().hparams;
  // The cache is reused only when both dimensions match exactly; clearing it removes the rows of
  // the previous batch.
  if (s.kv_batched.k != nullptr && s.kv_batched_n_utt == n_utt && s.kv_batched_n_ctx == n_ctx) {
    causal_lm::kv_clear(s.kv_batched);
    return true;
  }
  // The old cache is released before the new one is allocated, so the two never take up memory
  // together. The sizes are zeroed with it, so after a failed allocation no later call can match
  // them.
  causal_lm::kv_free(s.kv_batched);
  s.kv_batched_n_utt = 0;
  s.kv_batched_n_ctx = 0;
  if (!causal_lm::kv_init_batched(s.kv_batched, s.canary().primary_backend, n_ctx, h.dec_n_kv_heads, h.dec_head_dim,
                                  h.dec_n_layers, n_utt, kv_type_for(s.precision))) {
    return false;
  }
  s.kv_batched_n_utt = n_utt;
  s.kv_batched_n_ctx = n_ctx;
  return true;
}

}  // namespace

// Appends one record per utterance in input order. A problem with a single utterance goes into its
// record and the call returns OK; an abort, a failed allocation or a failed graph ends the call
// with its own status.
transcribe_status CanaryQwenSession::run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                                               const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n < 1 || model == nullptr || canary().backends.backends.empty() ||
      !canary().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!dec_flash || transcribe_dump_enabled() || n == 1) {
    return causal_lm::run_batch_one_by_one(*this, pcm, n_samples, n, params);
  }
  transcribe_dump_init();
  const CanaryQwenModel& m = canary();
  const CanaryQwenHParams& h = m.hparams;
  const std::int32_t context = causal_lm::context_limit(h.dec_max_position_embeddings, n_ctx);
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<Utterance> u(count);

  std::int64_t start = ggml_time_us();
  const int workers = n_threads >= 1 ? n_threads : transcribe_clamp_n_threads(8);
  // Each task writes only to its own element of u, so no lock is needed. A failure is left as
  // n_frames 0 and the encoder loop skips that utterance.
  transcribe_parallel_for(n, workers, [&](int i) {
    const std::size_t j = static_cast<std::size_t>(i);
    if (pcm[j] == nullptr || n_samples[j] < 1) return true;
    std::int32_t bins = 0;
    std::int32_t frames = 0;
    if (m.frontend->compute(pcm[j], static_cast<std::uint64_t>(n_samples[j]), u[j].mel, bins, frames, 1) == 0) {
      u[j].n_frames = frames;
    }
    return true;
  });
  const std::int64_t frontend_total = ggml_time_us() - start;

  std::int64_t encode_total = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // Asked once per utterance. No record has been appended yet, so an abort here returns none.
    if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[j];
    if (x.n_frames < 1) continue;
    if (encode_utterance(*this, m, x.mel, x.n_frames, x.frames, x.t_audio, encode_total, false) != TRANSCRIBE_OK) {
      continue;
    }
    x.prompt = build_prompt(m, x.t_audio);
    const std::int32_t length = static_cast<std::int32_t>(x.prompt.tokens.size());
    // The prompt length includes the audio positions. An utterance needs its prompt plus the full
    // generation budget; an exact fit still passes.
    if (context < length + kGenerationBudget) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "canary_qwen run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens "
                     "leave no room for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     static_cast<int>(j), x.t_audio, length - x.t_audio, context, length + kGenerationBudget);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.valid = true;
  }
  std::int32_t t_audio_max = 0;
  std::int32_t t_max = 0;
  for (const Utterance& x : u) {
    if (!x.valid) continue;
    t_audio_max = std::max(t_audio_max, x.t_audio);
    t_max = std::max(t_max, static_cast<std::int32_t>(x.prompt.tokens.size()));
  }
  // No utterance is left to decode, so the failures are recorded without building a cache or a
  // graph.
  if (t_max == 0) {
    for (const Utterance& x : u) batch_records.emplace_back().status = x.status;
    return TRANSCRIBE_OK;
  }

  // Sized for the longest valid prompt plus the budget. The limit to the context cannot cut into
  // that, because each valid utterance was checked against the same context above.
  const std::int32_t n_kv = std::min(context, cache_floor_cover(t_max + kGenerationBudget));
  // The cache has a place for each utterance, failed ones included, so index j means the same
  // utterance in the cache, the graphs and the records.
  if (!prepare_cache(*this, n_kv, n)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 "
                "out of memory. Lower transcribe_session_params.n_ctx or the batch size.",
                n_kv, n);
  }

  // Prefill.
  if (transcribe_reset_graph_ctx(this, kBatchPrefillCtxMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  // At least one audio row is requested, so the graph input never has size zero.
  const CanaryQwenPrefillBatchedGraph pg =
      build_prefill_batched_graph(graph_ctx, m.weights, h, kv_batched, t_max, std::max(1, t_audio_max), n, dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<causal_lm::PrefillUtterance> rows(count);
  for (std::size_t j = 0; j < count; ++j) {
    // Failed utterances keep a default row, which marks them as not valid.
    if (u[j].valid) rows[j] = {true, &u[j].prompt, u[j].frames.data()};
  }
  causal_lm::BatchedPrefillInputs in;
  if (!causal_lm::batched_prefill_inputs(rows, t_max, h.dec_hidden_size, in)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Rows of the flattened [H, T_max x n] state: utterance j starts at j x T_max.
  std::vector<std::int32_t> last(count, 0);
  // Picks the last prompt position of each utterance. With t_max 50, a prompt of 40 tokens in
  // utterance 2 ends at row 2 x 50 + 39 = 139.
  for (std::size_t j = 0; j < count; ++j) last[j] = static_cast<std::int32_t>(j) * t_max + in.last[j];
  // Only after the scheduler has allocated the graph do the input tensors have memory to write to.
  causal_lm::set_batched_prefill_inputs(pg.inputs, in, last);
  transcribe_set_n_threads(sched, n_threads);
  if (ggml_backend_sched_graph_compute(sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  causal_lm::GenerateInput input;
  input.first_token.assign(count, 0);
  ggml_backend_tensor_get(pg.argmax, input.first_token.data(), 0, count * sizeof(std::int32_t));
  input.active.assign(count, 0);
  input.next_position.assign(count, 0);
  std::vector<std::vector<std::int32_t>> generated(count);
  for (std::size_t j = 0; j < count; ++j) {
    if (!u[j].valid) continue;
    input.active[j] = 1;
    // Positions continue from the utterance's own length, not from the padded one: prompts of 30
    // and 50 tokens go on at 30 and 50.
    input.next_position[j] = static_cast<std::int32_t>(u[j].prompt.tokens.size());
    // The token predicted by the prefill is the first one generated, so the output starts with it.
    generated[j] = {input.first_token[j]};
  }

  // Steps.
  if (transcribe_reset_graph_ctx(this, kBatchStepCtxMib) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Built once for all steps, over the full cache length. The first tokens were copied out above
  // because resetting the context ends the use of the prefill graph.
  const CanaryQwenStepBatchedGraph sg =
      build_step_batched_graph(graph_ctx, m.weights, h, kv_batched, n_kv, n, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const EncDecStepIO io{sg.inputs.token_ids, sg.inputs.positions, sg.inputs.cache_rows,
                        sg.inputs.masks,     sg.argmax,           sg.graph};
  causal_lm::GenerateStats stats;
  std::vector<std::uint8_t> cut;
  if (transcribe_status status = causal_lm::generate_batched(this, sched, io, n, n_kv, h.eos_id, kGenerationBudget,
                                                             input, generated, &stats, &cut);
      status != TRANSCRIBE_OK) {
    return status;
  }

  // Shared times are divided by the number of valid utterances: 900 us over two valid ones out of
  // three gives 450 us each. The minimum of 1 rules out a division by zero.
  const std::int64_t n_ok =
      std::max<std::int64_t>(1, std::count_if(u.begin(), u.end(), [](const Utterance& x) { return x.valid; }));
  for (std::size_t j = 0; j < count; ++j) {
    if (!u[j].valid) {
      batch_records.emplace_back().status = u[j].status;
      continue;
    }
    transcribe_batch_record record = make_record(m, std::move(generated[j]), n_samples[j]);
    // The size check covers a cut list shorter than the batch. One truncated utterance is enough
    // to set the session's flag, while the status goes only into its own record.
    if (j < cut.size() && cut[j] != 0) {
      truncated = true;
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    record.frontend_us = frontend_total / n_ok;
    record.encode_us = encode_total / n_ok;
    record.decode_us = stats.elapsed_us / n_ok;
    batch_records.push_back(std::move(record));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
