// The batch run: one utterance after another through the single run, or, on GPU back ends with
// flash attention, features in parallel, one encoder pass per utterance and one shared batched
// greedy decode over a padded cross cache.
#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/families/canary/canary_decoder.h"
#include "speech-engine/families/canary/canary_encoder.h"
#include "speech-engine/families/canary/canary_prompt.h"
#include "speech-engine/families/canary/canary_run.h"

#include "ggml-backend.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace transcribe::canary {
namespace {

constexpr std::size_t kBatchCrossContextBytes = 8u * 1024u * 1024u;
constexpr int kLogDebug = 4;  // performance lines
constexpr int kMaxFeatureWorkers = 8;

// The record of an utterance without a result: the status is set and the other fields keep their
// defaults.
transcribe::transcribe_batch_record status_only(transcribe_status status) {
  transcribe::transcribe_batch_record record;
  record.status = status;
  return record;
}

// A failing utterance gets a status-only record and the loop goes on, so records stay in input
// order, one per utterance. An abort seen between utterances ends the batch and leaves the records
// made so far in place.
transcribe_status run_each(CanarySession& s, const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                           const transcribe_run_params& params) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (s.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    // Each utterance starts as the C run path starts a run.
    s.clear_result();
    s.truncated = false;
    const std::size_t u = static_cast<std::size_t>(i);
    const transcribe_status status =
        pcm[u] != nullptr && n_samples[u] > 0 ? s.run(pcm[u], n_samples[u], params) : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // A truncated run still has text worth returning, so it is snapshotted like a complete one,
    // with its status kept in the record.
    if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      transcribe::transcribe_batch_record& record = s.batch_records.emplace_back();
      s.snapshot_result(record, status);
    } else {
      s.batch_records.push_back(status_only(status));
    }
  }
  return TRANSCRIBE_OK;
}

// One stream of the batch. A feature worker fills mel and frames, the serial encoder loop fills
// enc and t_enc, and the decode reads them. status is reported only for an inactive stream, so its
// initial error stands for a null input, failed features or a failed encode; a too-long input
// replaces it.
struct Utterance {
  std::vector<float> mel;
  std::int32_t frames = 0;
  std::vector<float> enc;
  std::int32_t t_enc = 0;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  bool active = false;
};

// A batched cache of the right shape is cleared and reused; any other is replaced.
transcribe_status prepare_batched_cache(CanarySession& s, std::int32_t kv_cap, std::int32_t t_max, std::int32_t n) {
  const CanaryModel& m = s.canary();
  const CanaryHParams& h = m.hparams;
  KvCache& cache = s.kv_cache;
  // Batch size, padded length and capacity must all match, since each is a dimension of the cache
  // tensors. Clearing removes rows of the previous batch, whose streams may have been longer.
  if (cache.allocated() && cache.n_batch == n && cache.T_enc == t_max && cache.n_ctx == kv_cap) {
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = 0;
    cache.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  // Also reached when nothing is allocated yet, as on a session's first batch.
  kv_cache_free(cache);
  if (!kv_cache_init_batched(cache, m.primary_backend, kv_cap, t_max, h.dec_d_model, h.dec_layers, n,
                             cache_type(s.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x "
                "%d batch) \xE2\x80\x94 out of memory.",
                kv_cap, t_max, h.dec_d_model, h.dec_layers, n);
  }
  return TRANSCRIBE_OK;
}

// One request and one prompt serve the whole batch, so a bad language is refused before any audio
// is processed. After that, a failure of a single utterance only makes its stream inactive, while
// a failure in the shared cache, cross pass or decode ends the call. Records are appended at the
// end, in input order, inactive streams included.
transcribe_status run_batched(CanarySession& s, const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                              const transcribe_run_params& params) {
  const CanaryModel& m = s.canary();
  const CanaryHParams& h = m.hparams;
  transcribe_dump_init();
  const RunRequest request = run_request(h, &params);
  if (check_request(h, request, false) != TRANSCRIBE_OK) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const std::vector<std::int32_t> prompt = build_prompt(m, request);
  if (prompt.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int32_t prompt_len = static_cast<std::int32_t>(prompt.size());
  const bool keep_special = keeps_special_tokens(&params);
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<Utterance> u(count);
  // An explicit thread count is taken as it is. Otherwise the hardware count applies, between 1
  // and 8: a result of 0, meaning unknown, gives 1 worker, and 32 gives 8.
  const int workers = s.n_threads >= 1 ? s.n_threads
                                       : std::min(kMaxFeatureWorkers,
                                                  static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const std::int64_t start = ggml_time_us();
  transcribe_parallel_for(n, workers, [&](int i) {
    // Each task writes only to its own element of u, which was sized beforehand, so the workers
    // need no lock.
    Utterance& x = u[static_cast<std::size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] <= 0) return false;
    std::int32_t bins = 0;
    const int status = m.frontend->compute(pcm[i], static_cast<std::uint64_t>(n_samples[i]), x.mel, bins, x.frames, 1);
    x.active = status == 0 && x.frames > 0;
    return x.active;
  });
  const std::int64_t frontend_total = ggml_time_us() - start;

  std::int64_t encode_total = 0;
  std::int32_t t_max = 0;
  std::int32_t n_active = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (s.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& x = u[i];
    if (!x.active) continue;
    // Tested before the encoder is called; an utterance that is too long drops out alone and the
    // others continue.
    const std::int32_t frames = encoder_frames(x.frames, h.subsampling_factor);
    if (h.pos_emb_max_len > 0 && frames > h.pos_emb_max_len) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "canary run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                     "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i), frames, h.pos_emb_max_len,
                     static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      x.active = false;
      continue;
    }
    // The output is kept in host memory because the streams are joined only after the last encode,
    // when the padded length t_max is known.
    if (encode_one_to_host(s, x.mel, x.frames, x.enc, x.t_enc, encode_total) != TRANSCRIBE_OK || x.t_enc < 1) {
      x.active = false;
      continue;
    }
    // Only successful encodes count, so a failed utterance cannot widen the padding for the rest.
    t_max = std::max(t_max, x.t_enc);
    ++n_active;
  }
  // No stream survived. The batch call itself still succeeds, and each record carries the reason
  // for its utterance.
  if (t_max < 1) {
    for (const Utterance& x : u) s.batch_records.push_back(status_only(x.status));
    return TRANSCRIBE_OK;
  }

  const std::int32_t limit = h.max_position > 0 ? h.max_position : 1024;
  const std::int32_t kv_cap = encdec::batch_cache_positions(s.n_ctx, limit, prompt_len, kMaxNewTokens);
  // The prompt fills prompt_len rows of every stream and the first step writes the next one.
  if (kv_cap <= prompt_len) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "canary run_batch: KV capacity %d leaves no room after the %d-token prompt; raise "
                "transcribe_session_params.n_ctx",
                kv_cap, prompt_len);
  }
  // The cache gets n streams, inactive ones included, so that stream i stays utterance i
  // throughout.
  if (transcribe_status status = prepare_batched_cache(s, kv_cap, t_max, n); status != TRANSCRIBE_OK) {
    return status;
  }
  KvCache& cache = s.kv_cache;

  const std::int64_t decode_start = ggml_time_us();
  if (!new_compute_ctx(s, kBatchCrossContextBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run_batch: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const encdec::DecoderGraph cross = build_cross_kv_graph_batched(s.compute_ctx, m.tensors, h, cache, t_max, n);
  // The scheduler must exist before it is reset below and before decoder_run copies its pointer.
  if (cross.graph == nullptr || !ensure_sched(s)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, cross.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run_batch: cross-KV graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // Size of one stream's slot in floats. With t_max 100 and a width of 1024 a slot has 102400
  // floats, so stream 2 starts at 204800. Shorter utterances leave the rest of their slot at zero.
  const std::size_t block = static_cast<std::size_t>(t_max) * static_cast<std::size_t>(h.dec_d_model);
  std::vector<float> memory(block * count, 0.0f);
  // Every position starts at minus infinity, which removes it from the attention softmax; the loop
  // below opens the real frames with 0. With t_max 100 and 60 encoded frames, entries 0 to 59 are
  // opened and 60 to 99 stay masked.
  std::vector<ggml_fp16_t> cross_mask(static_cast<std::size_t>(t_max) * count,
                                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (std::size_t i = 0; i < count; ++i) {
    if (u[i].active) {
      // The copy relies on enc holding no more than t_max * dec_d_model values; a longer one would
      // spill into the next stream's slot.
      std::copy(u[i].enc.begin(), u[i].enc.end(), memory.begin() + static_cast<std::ptrdiff_t>(i * block));
    }
    // An inactive stream still sees one (zero) frame, so its attention stays defined.
    const std::int32_t visible = std::min(t_max, u[i].active ? u[i].t_enc : 1);
    std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(t_max)), visible,
                ggml_fp32_to_fp16(0.0f));
  }
  ggml_backend_tensor_set(cross.encoder_out, memory.data(), 0, memory.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, cross.graph) != GGML_STATUS_SUCCESS) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Marked after the compute succeeded, as in the single run.
  cache.cross_ready = true;

  // The starting window is halved until it fits the cache: a capacity of 40 turns 64 into 32,
  // while 64 or more leaves it unchanged.
  std::int32_t first_window = 64;
  while (first_window > kv_cap && first_window > 1) first_window /= 2;
  std::vector<std::uint8_t> active(count, 0);
  for (std::size_t i = 0; i < count; ++i) active[i] = u[i].active ? 1 : 0;
  std::vector<std::vector<std::int32_t>> tokens(count);
  std::vector<std::uint8_t> truncated;
  encdec::DecoderRun decoder = decoder_run(s, keep_special);
  // The step gets the same padding mask, which keeps the decoder from attending to the padded
  // frames of shorter utterances.
  const EncDecStepCallback step = encdec::batched_step(decoder, t_max, n, cross_mask);
  if (transcribe_status status =
          transcribe_batched_decode(&s, s.sched, step, prompt, prompt_len, first_window, kMaxNewTokens, kv_cap,
                                    h.eos_id, n, active, tokens, nullptr, &truncated);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Measured from before the cross pass, so it covers the same stages as decode_us of a single
  // run.
  const std::int64_t decode_total = ggml_time_us() - decode_start;
  // The stages are timed for the whole batch, so each active utterance is given an equal share:
  // 900 us over three streams is 300 us each, whatever their lengths.
  const std::int64_t shares = std::max(1, n_active);
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].active) {
      s.batch_records.push_back(status_only(u[i].status));
      continue;
    }
    transcribe::transcribe_batch_record& record = s.batch_records.emplace_back();
    record.text = result_text(m, tokens[i], keep_special);
    transcribe::transcribe_segment segment;
    segment.text = record.text;
    record.segments.push_back(std::move(segment));
    record.timestamp_kind = 0;
    // Set for every active stream, even one that produced no tokens; finish_result in the single
    // run leaves valid untouched in that case.
    record.valid = true;
    record.status = TRANSCRIBE_OK;
    // The size test covers a flag list that was left empty or short. One truncated stream also
    // marks the whole session, while the other records keep their own status.
    if (i < truncated.size() && truncated[i] != 0) {
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s.truncated = true;
    }
    record.frontend_us = frontend_total / shares;
    record.encode_us = encode_total / shares;
    record.decode_us = decode_total / shares;
  }
  // The stage totals are in microseconds and are divided by 1000 to print milliseconds.
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(kLogDebug,
                   "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   n, t_max, kv_cap, prompt_len, static_cast<double>(frontend_total) / 1000.0,
                   static_cast<double>(encode_total) / 1000.0, n, static_cast<double>(decode_total) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Checks the shared inputs and picks the path. Null or empty entries within pcm are not refused
// here; both paths turn them into a record with an error status.
transcribe_status CanarySession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                           std::int32_t n_utterances, const transcribe_run_params& params) {
  if (model == nullptr || pcm == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const CanaryModel& m = canary();
  if (m.backends.backends.empty() || !m.frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const bool dumping = transcribe_dump_enabled();
  // A single utterance has nothing to share. Without flash attention, or on back ends that decode
  // token by token, the batched path is not used, and tensor dumps are taken from single runs.
  if (n_utterances == 1 || !dec_flash || encdec::decodes_per_token(m.backends.primary_kind) || dumping) {
    return run_each(*this, pcm, n_samples, n_utterances, params);
  }
  return run_batched(*this, pcm, n_samples, n_utterances, params);
}

}  // namespace transcribe::canary
