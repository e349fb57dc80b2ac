// Several utterances: each encoded on its own, then one batched greedy decoder over a shared
// cross cache on GPU kinds; one run after another on CPU-like back ends.
#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/moonshine/moonshine_graphs.h"
#include "speech-engine/families/moonshine/moonshine_passes.h"
#include "speech-engine/families/moonshine/moonshine_try.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::moonshine {
namespace {

// Gives every input its own record in input order, so record i belongs to utterance i. A bad input
// or a failed run only marks its own record and the loop goes on, which means the function returns
// TRANSCRIBE_OK even when no utterance succeeded; callers have to look at each record's status.
// Only an abort ends it early, and the records appended before that stay in batch_records.
transcribe_status run_batch_serial(MoonshineSession& s, const float* const* pcm, const std::int32_t* n_samples,
                                   std::int32_t n, const transcribe_run_params& params) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    transcribe_batch_record record;
    if (pcm[i] == nullptr || n_samples[i] <= 0) {
      record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else {
      const transcribe_status status = s.run(pcm[i], n_samples[i], params);
      if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
        // A truncated utterance keeps the text decoded so far, as a single run and the batched
        // path do.
        s.snapshot_result(record, status);
      } else {
        record.status = status;
      }
    }
    s.batch_records.push_back(std::move(record));
  }
  return TRANSCRIBE_OK;
}

// The batched decoder's inputs that stay fixed for the whole batch.
struct BatchPlan {
  // Counts every utterance, including those that did not run, so slab i and mask row i line up
  // with input i.
  std::int32_t n = 0;
  // Longest frame count among the encoded utterances; it is the frame stride of packed and of
  // cross_mask.
  std::int32_t t_max = 0;
  std::int32_t n_kv = 0;
  // 1 where encoding succeeded, 0 where the utterance was skipped or failed.
  std::vector<std::uint8_t> ran;
  std::vector<std::int32_t> frames;
  std::vector<float> packed;  // n slabs of t_max frames, zeros past each utterance's end
  // n rows of t_max entries, added to the attention scores: 0 leaves a frame open, minus infinity
  // closes it.
  std::vector<ggml_fp16_t> cross_mask;
};

// Computes every decoder layer's cross keys and values for all slabs in one graph and leaves them
// in s.kv_cache. The cache must already have been shaped by prepare_batched_cache with the same
// plan, because the graph's offsets come from t_max and n. cross_ready turns true only after the
// compute succeeded.
transcribe_status fill_batch_cross_cache(MoonshineSession& s, const BatchPlan& plan) {
  const MoonshineModel& m = s.moonshine();
  if (!reset_graph_ctx(&s, 8 * kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
  }
  const MoonshineDecoderGraph g =
      build_cross_kv_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv_cache, plan.t_max, plan.n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The input has backend memory only once the scheduler has allocated the graph, so the upload
  // cannot move above that step.
  ggml_backend_tensor_set(g.encoder_out, plan.packed.data(), 0, plan.packed.size() * sizeof(float));
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.kv_cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Keeps the buffer when batch size, frame count and slot count all match the last batch. Any
// difference, even a smaller batch, leads to a new cache, since the layer offsets depend on these
// sizes.
transcribe_status prepare_batched_cache(MoonshineSession& s, const BatchPlan& plan) {
  const MoonshineHParams& h = s.moonshine().hparams;
  KvCache& c = s.kv_cache;
  if (c.buf != nullptr && c.n_batch == plan.n && c.n_enc == plan.t_max && c.n_ctx == plan.n_kv) {
    // Wipes the previous batch's keys and values and marks the cache as empty, so nothing decoded
    // earlier counts as valid history.
    ggml_backend_buffer_clear(c.buf, 0);
    c.n_past = 0;
    c.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  c.release();
  if (!kv_init_batched(c, s.moonshine().primary_backend, plan.n_kv, plan.t_max, h.dec_d_model, h.dec_n_layers, plan.n,
                       s.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

// Serves as the callback that gives transcribe_batched_decode a step graph with a self-attention
// window of capacity slots. It reuses the session's graph context and scheduler, which is possible
// because the cross projection has already been computed into the cache. io is assigned only on
// success.
bool build_step(MoonshineSession& s, const BatchPlan& plan, std::int32_t capacity, EncDecStepIO& io) {
  const MoonshineModel& m = s.moonshine();
  if (!reset_graph_ctx(&s, 16 * kMiB)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
    return false;
  }
  // The batched step has only the flash form, whatever the session's decoder switch says.
  const MoonshineStepGraph g =
      build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv_cache, capacity, plan.t_max, plan.n, true);
  if (g.graph == nullptr || g.argmax == nullptr) return false;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
    return false;
  }
  // The cross mask is not among the tensors handed over in io, so it is uploaded here for each
  // graph built.
  ggml_backend_tensor_set(g.cross_mask, plan.cross_mask.data(), 0, plan.cross_mask.size() * sizeof(ggml_fp16_t));
  transcribe_set_n_threads(s.sched, s.n_threads);
  // The values are matched by position, so this order has to follow the member order of
  // EncDecStepIO.
  io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
  return true;
}

}  // namespace

// Encodes the utterances one by one, pads their outputs to a common length, fills the shared cross
// cache and then decodes them all together. Records are appended only at the end, one per
// utterance in input order, so an abort while encoding adds none. A skipped utterance keeps its
// index through every array.
transcribe_status MoonshineSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                              std::int32_t n_utterances, const transcribe_run_params& params) {
  if (model == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1 ||
      moonshine().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // No engine check precedes a batch, so it refuses here what a single run is refused.
  MOONSHINE_TRY(transcribe_validate_run_params(this, params));
  const MoonshineModel& m = moonshine();
  const MoonshineHParams& h = m.hparams;
  transcribe_dump_init();
  // The batched step graph has no dump taps, so dumping goes through single runs; a lone utterance
  // has nothing to share a batch with.
  if (n_utterances == 1 || per_step_backend(m) || transcribe_dump_enabled()) {
    return run_batch_serial(*this, pcm, n_samples, n_utterances, params);
  }

  BatchPlan plan;
  plan.n = n_utterances;
  const std::size_t count = static_cast<std::size_t>(n_utterances);
  plan.ran.assign(count, 0);
  plan.frames.assign(count, 0);
  std::vector<std::vector<float>> outputs(count);
  std::int64_t encode_total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
    // An utterance that cannot be encoded is left out; the rest of the batch goes on.
    if (encode(*this, pcm[i], n_samples[i], kBatchEncodeMessages, false, &encode_total) != TRANSCRIBE_OK || n_enc < 1) {
      continue;
    }
    plan.ran[i] = 1;
    plan.frames[i] = n_enc;
    // Moved out of the session because the next utterance's encode uses the same member.
    outputs[i] = std::move(enc_out);
    plan.t_max = std::max(plan.t_max, n_enc);
  }
  // At least 1 beyond the check below, which makes it a valid divisor for the averaged timings.
  const std::int32_t n_run = static_cast<std::int32_t>(std::count(plan.ran.begin(), plan.ran.end(), 1));
  if (n_run == 0) {
    for (std::size_t i = 0; i < count; ++i) batch_records.emplace_back().status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
  }

  // Doubles from 64 to the first power of two that covers max_position_embeddings: a limit of 194
  // goes 64, 128, 256. The 64-bit variable and the clamp keep a very large limit from overflowing
  // std::int32_t.
  std::int64_t window = 64;
  while (window < h.max_position_embeddings) window *= 2;
  plan.n_kv = static_cast<std::int32_t>(std::min<std::int64_t>(window, std::numeric_limits<std::int32_t>::max()));
  MOONSHINE_TRY(prepare_batched_cache(*this, plan));
  const std::int64_t decode_start = ggml_time_us();

  const std::size_t d = static_cast<std::size_t>(h.dec_d_model);
  const std::size_t t_max = static_cast<std::size_t>(plan.t_max);
  plan.packed.assign(count * t_max * d, 0.0f);
  // Starts with every frame closed and then opens the real ones: with t_max 50 and 30 frames,
  // entries 0 to 29 become 0 and 30 to 49 stay at minus infinity, which hides the zero padding.
  plan.cross_mask.assign(count * t_max, ggml_fp32_to_fp16(-INFINITY));
  for (std::size_t i = 0; i < count; ++i) {
    std::copy(outputs[i].begin(), outputs[i].end(), plan.packed.begin() + static_cast<std::ptrdiff_t>(i * t_max * d));
    // An utterance that did not run still needs one open frame, or its soft-max would be empty.
    const std::size_t open = plan.ran[i] != 0 ? static_cast<std::size_t>(plan.frames[i]) : 1;
    std::fill_n(plan.cross_mask.begin() + static_cast<std::ptrdiff_t>(i * t_max), open, ggml_fp32_to_fp16(0.0f));
  }
  // Has to finish before decoding starts, as the step graphs read the cross keys and values
  // straight from the cache.
  MOONSHINE_TRY(fill_batch_cross_cache(*this, plan));

  const std::int32_t prompt[] = {h.decoder_start_token_id};
  std::vector<std::vector<std::int32_t>> tokens(count);
  std::vector<std::uint8_t> cut;
  // Capacities requested from build_step must stay within plan.n_kv, since the graph builder
  // refuses a window larger than the cache's n_ctx.
  MOONSHINE_TRY(transcribe_batched_decode(
      this, sched, [&](std::int32_t capacity, EncDecStepIO& io) { return build_step(*this, plan, capacity, io); },
      prompt, 1, plan.n_kv, h.max_position_embeddings, plan.n_kv, h.eos_token_id, n_utterances, plan.ran, tokens,
      nullptr, &cut));
  const std::int64_t decode_total = ggml_time_us() - decode_start;

  const std::int32_t n_cut = static_cast<std::int32_t>(std::count(cut.begin(), cut.end(), 1));
  if (n_cut > 0) {
    // The session flag speaks for the whole batch; which utterances were cut is told by their
    // record status.
    truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap "
                   "(%d) before end-of-stream; those transcripts may be incomplete. This model is intended for short "
                   "utterances. See transcribe_capabilities.max_audio_ms.",
                   n_cut, n_utterances, h.max_position_embeddings);
  }
  for (std::size_t i = 0; i < count; ++i) {
    // The reference is valid only until the next record is appended, as growth may move the
    // records.
    transcribe_batch_record& record = batch_records.emplace_back();
    if (plan.ran[i] == 0) {
      record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    record.text = transcript(m, tokens[i]);
    record.segments.push_back(transcribe_segment{record.text, 0, 0, 0, 0, 0, 0});
    record.valid = true;
    record.status = cut[i] != 0 ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    // An even share, not a measurement: 900 us over 3 utterances that ran gives each 300, whatever
    // their lengths.
    record.encode_us = encode_total / n_run;
    record.decode_us = decode_total / n_run;
  }
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(4,
                   "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
                   "(batched)",
                   n_utterances, plan.t_max, plan.n_kv, static_cast<double>(encode_total) / 1000.0, n_utterances,
                   static_cast<double>(decode_total) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
