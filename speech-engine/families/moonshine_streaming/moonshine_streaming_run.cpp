// Whole utterances: one at a time (encoder, adapter, cross keys and values, greedy decoding),
// and batches, whose decoder runs batched on GPU kinds and one utterance after another elsewhere.
#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/run/run_path.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_cross.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decode.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_decoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_encoder.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_graph_runner.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_try.h"

#include <algorithm>
#include <cmath>

namespace transcribe::moonshine_streaming {
namespace {

// Upper bound on the decoder positions of a batch. The batched cache is sized by positions and by
// utterances, so a long position table would otherwise be multiplied by the batch size.
constexpr std::int32_t kBatchPositionCap = 2048;
// Largest window the batched decoder starts with.
constexpr std::int32_t kFirstBatchWindow = 64;

// Encodes and adapts one utterance; `adapted` holds n_frames × D values.
transcribe_status encode_and_adapt(MoonshineStreamingSession& s, const float* pcm, std::int32_t n_samples, bool dump,
                                   std::vector<float>& adapted, std::int32_t& n_frames, bool& frames_cut) {
  const MoonshineStreamingHParams& h = s.streaming_model().hparams;
  const std::vector<float> samples = utterance_samples(h, pcm, n_samples, frames_cut);
  std::vector<float> frames;
  MSST_TRY(encode_window(s, samples.data(), static_cast<std::int32_t>(samples.size()), dump, frames, n_frames));
  if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The adapter runs from position 0 and has one learned row per position, so frames past the
  // table are dropped here. The frames vector may still hold them, but only its first n_frames
  // rows are read.
  n_frames = std::min(n_frames, h.max_position_embeddings);
  // Aborts are polled between the graph runs, so a request made during encoding is honoured before
  // the adapter starts.
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  return run_adapter(s, frames.data(), n_frames, 0, dump, adapted);
}

transcribe_status run_utterance(MoonshineStreamingSession& s, const float* pcm, std::int32_t n_samples) {
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  transcribe_dump_init();
  s.frontend_us = s.encode_us = s.decode_us = 0;
  std::vector<float> adapted;
  std::int32_t n_frames = 0;
  bool frames_cut = false;
  MSST_TRY(encode_and_adapt(s, pcm, n_samples, true, adapted, n_frames, frames_cut));
  if (frames_cut) {
    s.truncated = true;
    warn_position_table(s.streaming_model().hparams, "run");
  }
  // The frame count is known only after encoding, so the cache is prepared here. The cross keys
  // and values must then be filled before decoding, which attends to them at each step.
  MSST_TRY(ensure_kv_cache(s, n_frames));
  if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
  MSST_TRY(fill_cross_kv(s, adapted, n_frames));
  return decode_with_budget(s, n_frames, true);
}

transcribe_status run_batch_serial(MoonshineStreamingSession& s, const float* const* pcm, const std::int32_t* n_samples,
                                   std::int32_t n) {
  // The session flag is reset for each utterance, so this variable remembers whether an earlier
  // one was truncated.
  bool any_truncated = false;
  for (std::int32_t i = 0; i < n; ++i) {
    // An abort between utterances keeps the records already pushed and still reports truncation
    // seen so far.
    if (s.check_abort()) {
      s.truncated = s.truncated || any_truncated;
      return TRANSCRIBE_ERR_ABORTED;
    }
    transcribe_batch_record record;
    // A bad utterance gets a record of its own instead of ending the batch, so the records stay in
    // step with the inputs.
    if (pcm[i] == nullptr || n_samples[i] <= 0 || !s.loaded()) {
      record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_records.push_back(std::move(record));
      continue;
    }
    s.clear_result();
    s.truncated = false;
    const transcribe_status status = run_utterance(s, pcm[i], n_samples[i]);
    any_truncated = any_truncated || s.truncated;
    if (status != TRANSCRIBE_OK) {
      record.status = status;
    } else {
      // A truncated utterance keeps its text, as on the batched path.
      s.snapshot_result(record, s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK);
    }
    s.batch_records.push_back(std::move(record));
  }
  s.truncated = any_truncated;
  // The batch itself succeeds even when utterances failed; their errors are found in the records.
  return TRANSCRIBE_OK;
}

bool gpu_kind(const MoonshineStreamingModel& m) {
  const std::int32_t kind = m.backends.primary_kind;
  // Any known kind other than CPU or accelerator counts as a GPU.
  return kind != TRANSCRIBE_BACKEND_KIND_UNKNOWN && kind != TRANSCRIBE_BACKEND_KIND_CPU &&
         kind != TRANSCRIBE_BACKEND_KIND_ACCEL;
}

// What the batched decoder keeps fixed for the whole batch.
struct BatchPlan {
  std::int32_t n = 0;
  // Longest frame count among the usable utterances; shorter ones are padded to it.
  std::int32_t t_max = 0;
  std::int32_t cap = 0;
  // One flag per utterance, 0 for those that had bad input or failed to encode.
  std::vector<std::uint8_t> usable;
  std::vector<std::uint8_t> cut_at_table;
  std::vector<std::int32_t> frames;
  std::vector<std::vector<float>> adapted;
  // n rows of t_max values: 0 opens a frame to cross-attention, minus infinity closes it.
  std::vector<ggml_fp16_t> cross_mask;
};

// Gives the batch a cache of exactly its shape. One left by an earlier call is reused when
// utterances, frames and positions all match, and is otherwise released and allocated anew.
transcribe_status prepare_batched_cache(MoonshineStreamingSession& s, const BatchPlan& plan) {
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  moonshine::KvCache& kv = s.kv;
  if (kv.buf != nullptr && (kv.n_batch != plan.n || kv.n_enc != plan.t_max || kv.n_ctx != plan.cap)) kv.release();
  if (kv.buf != nullptr) {
    // A reused buffer still holds the previous batch's keys and values. Zeroing it and resetting
    // the position and the cross flag bring it back to an unfilled state.
    ggml_backend_buffer_clear(kv.buf, 0);
    kv.n_past = 0;
    kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  if (!kv_cache_init_batched(kv, m.primary_backend, plan.cap, plan.t_max, h.dec_d_model, h.dec_n_layers, plan.n,
                             kv_type_for(s.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine_streaming run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

transcribe_status fill_batched_cross(MoonshineStreamingSession& s, const BatchPlan& plan) {
  const MoonshineStreamingModel& m = s.streaming_model();
  const std::size_t D = static_cast<std::size_t>(m.hparams.dec_d_model);
  // Each utterance owns a slab of t_max × D floats. With t_max 50 and D 320 a slab is 16000
  // floats, so utterance 2 starts at float 32000.
  const std::size_t slab = static_cast<std::size_t>(plan.t_max) * D;
  MSST_TRY(fresh_graph_context(
      s, 8 * moonshine::kMiB,
      "moonshine_streaming run_batch: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory."));
  const CrossKvGraph g = build_cross_kv_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, plan.t_max, plan.n);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  MSST_TRY(allocate_graph(
      s, g.graph, "moonshine_streaming run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory."));
  // Zeros pad the short utterances and fill the whole slab of a skipped one, whose adapted vector
  // is empty.
  std::vector<float> packed(slab * static_cast<std::size_t>(plan.n), 0.0f);
  for (std::size_t i = 0; i < plan.adapted.size(); ++i) {
    std::copy(plan.adapted[i].begin(), plan.adapted[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * slab));
  }
  ggml_backend_tensor_set(g.input, packed.data(), 0, packed.size() * sizeof(float));
  MSST_TRY(compute_graph(s, g.graph, nullptr));
  // Set only once the graph has run, so a failure above leaves the cache marked as unfilled.
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Builds the step graph for one window size and hands its tensors over through io. The decoder's
// callback answers with a bool, so each failure status is reduced to false here.
bool build_batched_step(MoonshineStreamingSession& s, const BatchPlan& plan, std::int32_t window, EncDecStepIO& io) {
  const MoonshineStreamingModel& m = s.streaming_model();
  if (fresh_graph_context(
          s, 16 * moonshine::kMiB,
          "moonshine_streaming run_batch: compute context allocation failed (step) \xE2\x80\x94 out of memory.") !=
      TRANSCRIBE_OK) {
    return false;
  }
  // The batched step has only the flash form, whatever the session's decoder switch says.
  const BatchedStepGraph g =
      build_step_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, window, plan.t_max, plan.n, true);
  if (g.graph == nullptr || g.argmax == nullptr) return false;
  if (allocate_graph(s, g.graph,
                     "moonshine_streaming run_batch: step graph allocation failed \xE2\x80\x94 out of memory.") !=
      TRANSCRIBE_OK) {
    return false;
  }
  // The mask can be uploaded only after allocation has given the tensor memory, and again for each
  // graph built, since each has its own input tensor.
  ggml_backend_tensor_set(g.cross_mask, plan.cross_mask.data(), 0, plan.cross_mask.size() * sizeof(ggml_fp16_t));
  io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
  return true;
}

// Returns the largest power of two not above cap, limited to 64. For cap 50 the loop stops at 32,
// because 32 exceeds 50 / 2; for cap 448 it reaches 256 and the result is 64. Comparing with cap /
// 2 keeps the doubling from overflowing.
std::int32_t first_window(std::int32_t cap) {
  std::int32_t power = 1;
  while (power <= cap / 2) power *= 2;
  return std::min(kFirstBatchWindow, power);
}

// Encodes the utterances one by one, then decodes the usable ones together over a shared cache.
// Skipped utterances keep their row in every batch tensor, so index i means the same utterance
// throughout.
transcribe_status run_batch_batched(MoonshineStreamingSession& s, const float* const* pcm,
                                    const std::int32_t* n_samples, std::int32_t n) {
  const MoonshineStreamingModel& m = s.streaming_model();
  const MoonshineStreamingHParams& h = m.hparams;
  BatchPlan plan;
  plan.n = n;
  const std::size_t count = static_cast<std::size_t>(n);
  plan.usable.assign(count, 0);
  plan.cut_at_table.assign(count, 0);
  plan.frames.assign(count, 0);
  plan.adapted.resize(count);
  const std::int64_t t0 = ggml_time_us();
  for (std::size_t i = 0; i < count; ++i) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
    bool cut = false;
    // An utterance that cannot be encoded is left out; the rest of the batch goes on.
    if (encode_and_adapt(s, pcm[i], n_samples[i], false, plan.adapted[i], plan.frames[i], cut) != TRANSCRIBE_OK) {
      // A failed attempt may have left partial rows that must not reach the packed input. It may
      // also have left a frame count, which is why frames[i] is read only where usable is 1.
      plan.adapted[i].clear();
      continue;
    }
    plan.usable[i] = 1;
    plan.cut_at_table[i] = cut ? 1 : 0;
    plan.t_max = std::max(plan.t_max, plan.frames[i]);
  }
  const std::int64_t encode_total = ggml_time_us() - t0;
  const std::int32_t n_usable = static_cast<std::int32_t>(std::count(plan.usable.begin(), plan.usable.end(), 1));
  // Leaving here also keeps t_max above zero for the cache and n_usable above zero for the
  // divisions below.
  if (n_usable == 0) {
    for (std::size_t i = 0; i < count; ++i) s.batch_records.emplace_back().status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    return TRANSCRIBE_OK;
  }
  plan.cap = std::min(h.max_position_embeddings, kBatchPositionCap);
  MSST_TRY(prepare_batched_cache(s, plan));
  // The decode time includes the cross projection but not the cache allocation.
  const std::int64_t t1 = ggml_time_us();
  MSST_TRY(fill_batched_cross(s, plan));
  const std::size_t t_max = static_cast<std::size_t>(plan.t_max);
  // Everything starts closed, then each row opens its real frames. With t_max 4 and frame counts 4
  // and 2, the second row becomes 0, 0, -inf, -inf, which hides its padding.
  plan.cross_mask.assign(count * t_max, ggml_fp32_to_fp16(-INFINITY));
  for (std::size_t i = 0; i < count; ++i) {
    // An unusable utterance still needs one open frame, or its soft-max would be empty.
    const std::size_t open = plan.usable[i] != 0 ? std::min(t_max, static_cast<std::size_t>(plan.frames[i])) : 1;
    std::fill_n(plan.cross_mask.begin() + static_cast<std::ptrdiff_t>(i * t_max), open, ggml_fp32_to_fp16(0.0f));
  }
  const std::int32_t window = first_window(plan.cap);
  const std::int32_t prompt[] = {h.decoder_start_token_id};
  std::vector<std::vector<std::int32_t>> tokens(count);
  std::vector<std::uint8_t> cut;
  std::int32_t steps = 0;
  // The lambda lets the decoder ask for a step graph at whatever window it needs. It captures s
  // and plan by reference, and both outlive the call.
  MSST_TRY(transcribe_batched_decode(
      &s, s.sched, [&](std::int32_t capacity, EncDecStepIO& io) { return build_batched_step(s, plan, capacity, io); },
      prompt, 1, window, plan.cap, plan.cap, h.eos_token_id, n, plan.usable, tokens, &steps, &cut));
  const std::int64_t decode_total = ggml_time_us() - t1;

  const std::int32_t n_cut = static_cast<std::int32_t>(std::count(cut.begin(), cut.end(), 1));
  if (n_cut > 0) {
    s.truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "moonshine run_batch: %d of %d utterances truncated \xE2\x80\x94 decode reached the position cap "
                   "(%d) before end-of-stream; those transcripts may be incomplete. This model is intended for short "
                   "utterances. See transcribe_capabilities.max_audio_ms.",
                   n_cut, n, plan.cap);
  }
  // This is the other kind of truncation: audio was lost before encoding, even if decoding reached
  // its end token. One warning covers the whole batch.
  if (std::count(plan.cut_at_table.begin(), plan.cut_at_table.end(), 1) > 0) {
    s.truncated = true;
    warn_position_table(h, "run_batch");
  }
  for (std::size_t i = 0; i < count; ++i) {
    transcribe_batch_record& record = s.batch_records.emplace_back();
    if (plan.usable[i] == 0) {
      record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    record.text = transcript(m, tokens[i]);
    // The whole transcript forms a single segment with its numeric fields at zero, as the model
    // gives no timestamps.
    record.segments.push_back(transcribe_segment{record.text, 0, 0, 0, 0, 0, 0});
    record.timestamp_kind = 0;
    record.valid = true;
    // Either cause marks the record as truncated, yet its text is kept and it stays valid.
    const bool truncated = cut[i] != 0 || plan.cut_at_table[i] != 0;
    record.status = truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    record.frontend_us = 0;
    // The stages are timed for the batch as a whole, so each usable utterance gets an equal share:
    // 900 ms over 3 gives 300 ms each. Time spent on skipped ones is included.
    record.encode_us = encode_total / n_usable;
    record.decode_us = decode_total / n_usable;
  }
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    // Works out the window for the log by doubling from the first one until it covers the steps
    // taken. Starting at 64 with 150 steps and a cap of 448, it goes 128, 256 and stops.
    std::int32_t final_window = window;
    while (final_window < std::min(steps, plan.cap)) final_window = std::min(final_window * 2, plan.cap);
    transcribe_log(4,
                   "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   n, plan.t_max, final_window, plan.cap, static_cast<double>(encode_total) / 1000.0, n,
                   static_cast<double>(decode_total) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status MoonshineStreamingSession::run(const float* samples, std::int32_t n_samples,
                                                 const transcribe_run_params&) {
  if (!loaded() || samples == nullptr || n_samples <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  clear_result();
  MSST_TRY(run_utterance(*this, samples, n_samples));
  // Truncation is reported as an error status, but the text decoded so far remains in the session.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

transcribe_status MoonshineStreamingSession::run_batch(const float* const* samples, const std::int32_t* n_samples,
                                                       std::int32_t n_utterances, const transcribe_run_params& params) {
  if (samples == nullptr || n_samples == nullptr || n_utterances <= 0 || !loaded()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // No engine check precedes a batch, so it refuses here what a single run is refused.
  MSST_TRY(transcribe_validate_run_params(this, params));
  transcribe_dump_init();
  // The batched path encodes with dumping off, so an enabled dump sends the batch through the
  // serial path. A single utterance gains nothing from batching and goes there too.
  if (n_utterances != 1 && gpu_kind(streaming_model()) && !transcribe_dump_enabled()) {
    return run_batch_batched(*this, samples, n_samples, n_utterances);
  }
  return run_batch_serial(*this, samples, n_samples, n_utterances);
}

}  // namespace transcribe::moonshine_streaming
