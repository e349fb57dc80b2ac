// The batch run: one utterance after another through the single run, or, on GPU back ends with
// flash attention, features in parallel, one encoder pass per utterance and one shared batched
// greedy decode over a padded cross cache.
#include "speech-engine/blocks/decoding/batched_decode.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/families/cohere/cohere_decoder.h"
#include "speech-engine/families/cohere/cohere_encoder.h"
#include "speech-engine/families/cohere/cohere_prompt.h"
#include "speech-engine/families/cohere/cohere_run.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

namespace transcribe::cohere {
namespace {

// The compute context of the batched graphs.
constexpr std::size_t kBatchContextBytes = std::size_t{8} << 20;
constexpr int kLogDebug = 4;  // performance lines

transcribe::transcribe_batch_record status_only(transcribe_status status) {
  transcribe::transcribe_batch_record record;
  record.status = status;
  return record;
}

// Adds one record per utterance in input order, so a record's index matches its input. A failed
// utterance gets a record with its status and the batch goes on; an abort ends it, with the
// records made so far left in place.
transcribe_status run_batch_serial(CohereSession& s, const float* const* pcm, const std::int32_t* n_samples,
                                   std::int32_t n, const transcribe_run_params& params) {
  for (std::int32_t i = 0; i < n; ++i) {
    if (s.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    // Each utterance starts as the C run path starts a run.
    s.clear_result();
    s.truncated = false;
    const std::size_t u = static_cast<std::size_t>(i);
    // A null or empty input gets an error status without entering the run.
    const transcribe_status status =
        pcm[u] != nullptr && n_samples[u] > 0 ? s.run(pcm[u], n_samples[u], params) : TRANSCRIBE_ERR_INVALID_ARGUMENT;
    // Truncation counts as a result here, because the partial text is worth keeping.
    if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      transcribe::transcribe_batch_record& record = s.batch_records.emplace_back();
      s.snapshot_result(record, status);
    } else {
      s.batch_records.push_back(status_only(status));
    }
  }
  return TRANSCRIBE_OK;
}

// The working state of one input. Its slot is kept even after a failure, so indices stay equal to
// input positions throughout the batch.
struct Utterance {
  std::vector<float> mel;
  std::int32_t frames = 0;
  std::vector<float> enc;
  std::int32_t t_enc = 0;
  // This start value is what gets reported for empty input and for front-end or encoder failures;
  // only audio that is too long sets another status.
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  bool active = false;
};

// Computes features on several threads, encodes one utterance at a time through the session's
// graph context, and then decodes them together. Encoder outputs are copied to the host because
// they differ in length and have to be padded into one block. Failed utterances keep a row in that
// block but are marked inactive.
transcribe_status run_batch_batched(CohereSession& s, const float* const* pcm, const std::int32_t* n_samples,
                                    std::int32_t n, const transcribe_run_params& params) {
  const CohereModel& m = s.cohere();
  const CohereHParams& h = m.hparams;
  std::array<std::int32_t, kPromptLength> ids{};
  std::string missing;
  if (!prompt_ids(m.tokenizer_, prompt_texts(params.language), ids, missing)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<Utterance> u(count);
  // hardware_concurrency may return 0 when the count is unknown, so it is raised to at least 1 and
  // then capped at 8. A positive session setting is used as given.
  const int workers =
      s.n_threads >= 1 ? s.n_threads : std::min(8, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  std::int64_t start = ggml_time_us();
  transcribe_parallel_for(n, workers, [&](int i) {
    // A worker writes only to the slot of its own index, so the slots need no lock. The front end
    // itself is shared between the threads.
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
    // An abort here returns before any record has been added for this batch.
    if (s.check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& x = u[i];
    if (!x.active) continue;
    const std::int32_t frames = encoder_frames(x.frames, h.subsampling_factor);
    if (h.pos_emb_max_len > 0 && frames > h.pos_emb_max_len) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "cohere run_batch: utterance %d too long \xE2\x80\x94 %d encoder frames exceed the %d the model "
                     "supports (~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i), frames, h.pos_emb_max_len,
                     static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      x.active = false;
      continue;
    }
    if (encode_one_to_host(s, x.mel, x.frames, x.enc, x.t_enc, encode_total) != TRANSCRIBE_OK || x.t_enc < 1) {
      x.active = false;
      continue;
    }
    // The longest encoder output sets the padded length of the shared cross cache.
    t_max = std::max(t_max, x.t_enc);
    ++n_active;
  }
  // Nothing was encoded, so the decoder is skipped, but each input still gets its record.
  if (t_max < 1) {
    for (const Utterance& x : u) s.batch_records.push_back(status_only(x.status));
    return TRANSCRIBE_OK;
  }

  const std::int32_t kv_cap = batch_cache_positions(s.n_ctx, h.max_seq_len, kPromptLength, kMaxNewTokens);
  CohereKvCache& cache = s.kv_cache;
  // Reuse needs the same shape in every respect, since the tensors were laid out for it. The batch
  // size is the full n, not the number of active utterances, because inactive ones keep their
  // rows.
  if (cache.allocated() && cache.n_batch == n && cache.T_enc == t_max && cache.n_ctx == kv_cap) {
    // Clears the previous batch's keys and values, then resets the position and the flag that says
    // the cross rows are filled.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = 0;
    cache.cross_ready = false;
  } else {
    kv_cache_free(cache);
    if (!kv_cache_init_batched(cache, m.primary_backend, kv_cap, t_max, h.hidden, h.dec_layers, n,
                               cache_type(s.precision))) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "cohere run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
    }
  }

  const std::int64_t decode_start = ggml_time_us();
  if (!new_compute_ctx(s, kBatchContextBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "cohere run_batch: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.");
  }
  const CohereDecoderGraph cross = build_cross_kv_graph_batched(s.compute_ctx, m.tensors, h, cache, t_max, n);
  if (cross.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, cross.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "cohere run_batch: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The floats in one utterance's padded block. With t_max 100 and a width of 1024 that is
  // 102,400, so the third utterance starts at 204,800.
  const std::size_t block = static_cast<std::size_t>(t_max) * static_cast<std::size_t>(h.hidden);
  std::vector<float> memory(block * count, 0.0f);
  // The mask starts out fully hidden at minus infinity, and the frames that really exist are
  // opened below. Without it, attention would also weigh the padding.
  std::vector<ggml_fp16_t> cross_mask(static_cast<std::size_t>(t_max) * count,
                                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (std::size_t i = 0; i < count; ++i) {
    if (u[i].active)
      std::copy(u[i].enc.begin(), u[i].enc.end(), memory.begin() + static_cast<std::ptrdiff_t>(i * block));
    // With t_max 100 and 60 real frames, the first 60 positions become 0 and the other 40 stay
    // hidden. An inactive row keeps one visible position, because a softmax over nothing but minus
    // infinity gives NaN.
    const std::int32_t visible = std::min(t_max, u[i].active ? u[i].t_enc : 1);
    std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(t_max)), visible,
                ggml_fp32_to_fp16(0.0f));
  }
  ggml_backend_tensor_set(cross.encoder_out, memory.data(), 0, memory.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, cross.graph) != GGML_STATUS_SUCCESS) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  cache.cross_ready = true;

  // Halves until the window fits the cache: a capacity of 50 gives 32, while 64 or more keeps 64.
  std::int32_t first_window = 64;
  while (first_window > kv_cap) first_window /= 2;
  std::vector<std::uint8_t> active(count, 0);
  for (std::size_t i = 0; i < count; ++i) active[i] = u[i].active ? 1 : 0;
  std::vector<std::vector<std::int32_t>> tokens(count);
  std::vector<std::uint8_t> truncated;
  // Made after ensure_sched, because the record copies the scheduler pointer.
  encdec::DecoderRun decoder = decoder_run(s);
  const EncDecStepCallback step = encdec::batched_step(decoder, t_max, n, cross_mask);
  if (transcribe_status status =
          transcribe_batched_decode(&s, s.sched, step, ids, kPromptLength, first_window, kMaxNewTokens, kv_cap,
                                    h.eos_token_id, n, active, tokens, nullptr, &truncated);
      status != TRANSCRIBE_OK) {
    return status;
  }
  const std::int64_t decode_total = ggml_time_us() - decode_start;
  // The batch times are split evenly among the utterances that were decoded, so 900 ms over 3 of
  // them is recorded as 300 ms each. These are shares, not measurements. The lower bound of 1
  // guards the divisions.
  const std::int64_t shares = std::max(1, n_active);
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].active) {
      s.batch_records.push_back(status_only(u[i].status));
      continue;
    }
    transcribe::transcribe_batch_record& record = s.batch_records.emplace_back();
    record.text = decode_text(m, tokens[i]);
    transcribe::transcribe_segment segment;
    segment.text = record.text;
    record.segments.push_back(std::move(segment));
    record.timestamp_kind = 0;
    record.valid = true;
    record.status = TRANSCRIBE_OK;
    // The vector starts empty and is filled by the decode, so its size is checked before indexing.
    if (i < truncated.size() && truncated[i] != 0) {
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      // The session flag is raised if any utterance was cut short, while the record's status shows
      // which one.
      s.truncated = true;
    }
    record.frontend_us = frontend_total / shares;
    record.encode_us = encode_total / shares;
    record.decode_us = decode_total / shares;
  }
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(kLogDebug,
                   "cohere run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   n, t_max, kv_cap, kPromptLength, static_cast<double>(frontend_total) / 1000.0,
                   static_cast<double>(encode_total) / 1000.0, n, static_cast<double>(decode_total) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Picks between the two ways of running a batch after checking the arguments that both rely on.
transcribe_status CohereSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                           std::int32_t n_utterances, const transcribe_run_params& params) {
  const CohereModel& m = cohere();
  if (pcm == nullptr || n_samples == nullptr || n_utterances <= 0 || m.backends.backends.empty() || !m.frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::int32_t kind = m.backends.primary_kind;
  // Unknown, CPU and accelerator kinds count as not being a GPU and take the serial way.
  const bool gpu = kind != TRANSCRIBE_BACKEND_KIND_UNKNOWN && kind != TRANSCRIBE_BACKEND_KIND_CPU &&
                   kind != TRANSCRIBE_BACKEND_KIND_ACCEL;
  // Counts below 1 were refused above, so the batched way sees two utterances or more. With tensor
  // dumping on, the serial way is taken, which goes through the single run and its prompt taps.
  if (n_utterances != 1 && dec_flash && gpu && !transcribe_dump_enabled()) {
    transcribe_dump_init();
    return run_batch_batched(*this, pcm, n_samples, n_utterances, params);
  }
  return run_batch_serial(*this, pcm, n_samples, n_utterances, params);
}

}  // namespace transcribe::cohere
