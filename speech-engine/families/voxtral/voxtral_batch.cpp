// Several utterances in one call: every stage batched (parallel front ends, one encoder graph over
// every window of every utterance, one prefill into a batched cache, one step graph for all) when
// both encoder and decoder use flash attention, dumping is off and there is more than one
// utterance; otherwise one by one through run().
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/core/threads/thread_count.h"
#include "speech-engine/families/voxtral/voxtral_decoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_encoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_inputs.h"
#include "speech-engine/families/voxtral/voxtral_model.h"
#include "speech-engine/families/voxtral/voxtral_prompt.h"

#include "ggml-alloc.h"

#include <algorithm>

namespace transcribe::voxtral {
namespace {

// Sizes in MiB of the graph context, which is rebuilt for each stage. A stage's tensors are gone
// after the next rebuild, so results are read into host vectors first.
constexpr std::size_t kBatchEncoderCtxMib = 64;
constexpr std::size_t kBatchPrefillCtxMib = 64;
constexpr std::size_t kBatchStepCtxMib = 32;

// Per-utterance working state of the batched road.
struct Utterance {
  std::int32_t windows = 0;  // 0: the front end gave nothing usable
  // Mel frames per bin as the front end returned them. This is the row stride of mel and may
  // exceed windows times the frames per window.
  std::int32_t frames = 0;
  std::vector<float> mel;
  std::vector<float> audio;
  causal_lm::AudioPrompt prompt;
  // Cleared when a later stage rejects the utterance. Its slot in the batch stays, so indices keep
  // matching the caller's.
  bool valid = false;
  // Only selects the status of the empty record: too long instead of invalid argument.
  bool too_long = false;
};

void append_empty(transcribe_session& s, transcribe_status status) { s.batch_records.emplace_back().status = status; }

// Front ends side by side, one thread each; utterances without usable features keep 0 windows.
std::int64_t batch_front_ends(const VoxtralSession& s, const float* const* pcm, const std::int32_t* n_samples,
                              std::vector<Utterance>& u) {
  const VoxtralModel& m = s.voxtral();
  const WindowGeometry geometry = window_geometry(m.hparams);
  const std::int64_t start = ggml_time_us();
  // Without a thread count set on the session, the clamped default for 8 is used. Each worker
  // writes only to its own entry of u, so no lock is needed.
  const int workers = s.n_threads >= 1 ? s.n_threads : transcribe_clamp_n_threads(8);
  transcribe_parallel_for(static_cast<int>(u.size()), workers, [&](int i) {
    const std::size_t index = static_cast<std::size_t>(i);
    // Returning true lets the other utterances go on; a missing or empty input just keeps its 0
    // windows.
    if (pcm[index] == nullptr || n_samples[index] < 1) return true;
    const std::int32_t windows = window_count(n_samples[index], geometry.chunk_samples);
    // Audio is padded with zeros to whole windows. With chunks of 2560 samples, 3000 samples give
    // 2 windows and 5120 values, the last 2120 of them zero.
    std::vector<float> padded(static_cast<std::size_t>(windows) * static_cast<std::size_t>(geometry.chunk_samples),
                              0.0f);
    std::copy_n(pcm[index], n_samples[index], padded.begin());
    std::int32_t bins = 0;
    std::int32_t frames = 0;
    // The bin count must match the encoder's input and there must be enough frames for the last
    // window, because pack_window later reads them by window index. The results are stored only if
    // both hold.
    if (m.frontend->compute(padded.data(), padded.size(), u[index].mel, bins, frames, 1) == 0 &&
        bins == m.hparams.enc_num_mel_bins && std::int64_t{frames} >= std::int64_t{windows} * geometry.frames) {
      u[index].windows = windows;
      u[index].frames = frames;
    }
    return true;
  });
  return ggml_time_us() - start;
}

}  // namespace

// Works in stages that must run in this order: front ends, encoder, prompts and limits, cache,
// prefill, steps, records. A problem with one utterance ends up in its own record while the call
// returns OK; a failure of a shared graph or allocation fails the whole call. On the batched road
// records are added in the caller's order, one per utterance, so record i belongs to input i.
transcribe_status VoxtralSession::run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                                            const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n < 1 || model == nullptr || voxtral().backends.backends.empty() ||
      !voxtral().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Read the dump switch before asking for it, so a first batch already sees it.
  transcribe_dump_init();
  if (!enc_flash || !dec_flash || transcribe_dump_enabled() || n == 1) {
    return causal_lm::run_batch_one_by_one(*this, pcm, n_samples, n, params);
  }
  const VoxtralModel& m = voxtral();
  const VoxtralHParams& h = m.hparams;
  const std::size_t count = static_cast<std::size_t>(n);
  std::vector<Utterance> u(count);
  const std::int64_t frontend_total = batch_front_ends(*this, pcm, n_samples, u);

  // Every (utterance, window) pair, utterances in order.
  const WindowGeometry geometry = window_geometry(h);
  const auto window_frames = static_cast<std::int32_t>(geometry.frames);
  std::int32_t total_windows = 0;
  for (Utterance& x : u) {
    x.valid = x.windows > 0;
    total_windows += x.windows;
  }
  // There is nothing to encode, but each utterance still gets a record, and the call itself
  // succeeds.
  if (total_windows == 0) {
    for (std::size_t i = 0; i < count; ++i) append_empty(*this, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    return TRANSCRIBE_OK;
  }
  if (!ensure_sched(*this)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::size_t width = static_cast<std::size_t>(h.dec_hidden_size);
  const std::size_t per_window = static_cast<std::size_t>(geometry.tokens) * width;
  const std::size_t window_values =
      static_cast<std::size_t>(window_frames) * static_cast<std::size_t>(h.enc_num_mel_bins);
  std::vector<float> packed(window_values * static_cast<std::size_t>(total_windows));
  // Counts windows over the whole batch. Utterances with 2, 0 and 3 windows take slots 0 to 1,
  // none, and 2 to 4. The loop that hands the projected rows back must walk in the same order and
  // skip the same entries.
  std::size_t next = 0;
  for (Utterance& x : u) {
    if (!x.valid) continue;
    x.audio.assign(static_cast<std::size_t>(x.windows) * per_window, 0.0f);
    for (std::int32_t k = 0; k < x.windows; ++k, ++next) {
      pack_window(x.mel, h.enc_num_mel_bins, x.frames, k, window_frames, packed.data() + next * window_values);
    }
  }

  // One encoder graph over every window.
  if (transcribe_reset_graph_ctx(this, kBatchEncoderCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run_batch: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
  }
  const VoxtralEncoderBatchGraph eg = encoder_batched(graph_ctx, m.weights, h, window_frames, total_windows, enc_flash);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler is reset before each new graph is allocated, which gives up the buffers of the
  // previous one. Inputs can be set only after allocation, since the tensors have no memory
  // before.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, eg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_backend_tensor_set(eg.mel_in, packed.data(), 0, packed.size() * sizeof(float));
  transcribe_set_n_threads(sched, n_threads);
  std::int64_t start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(sched, eg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::int64_t encode_total = ggml_time_us() - start;
  // The rows are copied to the host here because the prefill graph takes over both the context and
  // the scheduler.
  std::vector<float> projected(per_window * static_cast<std::size_t>(total_windows));
  ggml_backend_tensor_get(eg.proj_out, projected.data(), 0, projected.size() * sizeof(float));
  // Starts the window count again. No utterance has been rejected since packing, so valid still
  // marks the same entries.
  next = 0;
  for (Utterance& x : u) {
    if (!x.valid) continue;
    std::copy_n(projected.data() + next * per_window, x.audio.size(), x.audio.data());
    next += static_cast<std::size_t>(x.windows);
  }

  // Prompts and limits.
  const std::int32_t context = causal_lm::context_limit(h.max_position_embeddings, n_ctx);
  std::int32_t t_max = 0;
  std::int32_t n_audio_max = 1;
  for (std::size_t i = 0; i < count; ++i) {
    Utterance& x = u[i];
    if (!x.valid) continue;
    const std::int32_t n_audio = x.windows * geometry.tokens;
    // An utterance whose prompt cannot be built drops out alone. Its windows have already been
    // encoded, and those rows stay unused.
    if (build_prompt(m, params, n_audio, x.prompt) != TRANSCRIBE_OK) {
      x.valid = false;
      continue;
    }
    const auto t_prompt = static_cast<std::int32_t>(x.prompt.tokens.size());
    // Each utterance is measured by its own prompt, in 64 bits so the sum cannot overflow. The
    // prompt already includes the audio placeholders: with 21 tokens, 16 of them audio, the
    // message reports 16 + 5.
    if (std::int64_t{context} < std::int64_t{t_prompt} + kGenerationReserve) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed "
                     "the %d-token context (need %d incl. generation reserve). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it into segments.",
                     static_cast<int>(i), n_audio, t_prompt - n_audio, context, t_prompt + kGenerationReserve);
      x.valid = false;
      x.too_long = true;
      continue;
    }
    // Only accepted utterances count here, so one that is too long does not enlarge the cache or
    // the prefill for the others.
    t_max = std::max(t_max, t_prompt);
    n_audio_max = std::max(n_audio_max, n_audio);
  }
  const std::int32_t n_valid =
      static_cast<std::int32_t>(std::count_if(u.begin(), u.end(), [](const Utterance& x) { return x.valid; }));
  if (n_valid == 0) {
    for (const Utterance& x : u) {
      append_empty(*this, x.too_long ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
    return TRANSCRIBE_OK;
  }
  // One budget serves the whole batch, based on the longest prompt and the largest audio. Every
  // accepted prompt leaves room for the reserve, so the longest does too.
  const std::int32_t budget = causal_lm::generation_budget(kGenerationReserve, n_audio_max, context, t_max);
  const std::int32_t kv_len = causal_lm::cache_length(t_max + budget, kKvFloor, context);
  // The cache is reused only when both the batch size and the length match exactly, because the
  // graphs below are built for those sizes. Clearing it removes the previous batch's contents
  // without a new allocation.
  if (kv_batched.k != nullptr && kv_batched_n == n && kv_batched_ctx == kv_len) {
    causal_lm::kv_clear(kv_batched);
  } else {
    causal_lm::kv_free(kv_batched);
    // The recorded sizes are zeroed before the new allocation, so that after a failure they cannot
    // describe a cache that no longer exists.
    kv_batched_n = 0;
    kv_batched_ctx = 0;
    if (!causal_lm::kv_init_batched(kv_batched, m.primary_backend, kv_len, h.dec_n_kv_heads, h.dec_head_dim,
                                    h.dec_n_layers, n, kv_type_for(precision))) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "voxtral run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.");
    }
    kv_batched_n = n;
    kv_batched_ctx = kv_len;
  }

  // One prefill of every valid prompt.
  if (transcribe_reset_graph_ctx(this, kBatchPrefillCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run_batch: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
  }
  // The graph has n rows, not n_valid, so rejected utterances occupy a slot and the row index
  // stays the utterance index.
  const VoxtralPrefillBatchGraph pg =
      prefill_batched(graph_ctx, m.weights, h, kv_batched, t_max, n_audio_max, n, dec_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<causal_lm::PrefillUtterance> rows(count);
  // The rows point into u, so u must keep its size and contents until the inputs have been built.
  for (std::size_t i = 0; i < count; ++i) rows[i] = {u[i].valid, &u[i].prompt, u[i].audio.data()};
  causal_lm::BatchedPrefillInputs in;
  if (!causal_lm::batched_prefill_inputs(rows, t_max, h.dec_hidden_size, in)) return TRANSCRIBE_ERR_GGUF_LOAD;
  causal_lm::set_batched_prefill_inputs(pg.inputs, in, in.last);
  transcribe_set_n_threads(sched, n_threads);
  start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(sched, pg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::int64_t prefill_us = ggml_time_us() - start;
  // Holds the first generated token per slot. It is fetched before the step graph replaces this
  // one; values in rejected slots are not used.
  std::vector<std::int32_t> first(count, 0);
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, count * sizeof(std::int32_t));

  // One step graph for every utterance.
  if (transcribe_reset_graph_ctx(this, kBatchStepCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run_batch: ggml_init (step) failed \xE2\x80\x94 out of memory.");
  }
  // Built on the same cache the prefill has just filled, so the two graphs must agree on n and the
  // cache length, and nothing may clear the cache in between.
  const VoxtralStepBatchGraph sg = step_batched(graph_ctx, m.weights, h, kv_batched, kv_len, n, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  transcribe_set_n_threads(sched, n_threads);
  causal_lm::GenerateInput input;
  // Rejected slots stay at 0, which keeps them out of the generation though the graph still has a
  // row for them.
  input.active.assign(count, 0);
  input.first_token = first;
  input.next_position.assign(count, 0);
  std::vector<std::vector<std::int32_t>> generated(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].valid) continue;
    input.active[i] = 1;
    // A prompt of 21 tokens holds positions 0 to 20, so the first generated token goes to 21. This
    // is the utterance's own length, not t_max.
    input.next_position[i] = static_cast<std::int32_t>(u[i].prompt.tokens.size());
    // The prefill has already chosen the first token, so the output starts with it instead of
    // being empty.
    generated[i] = {first[i]};
  }
  const EncDecStepIO io{sg.inputs.token_ids, sg.inputs.positions, sg.inputs.cache_rows,
                        sg.inputs.masks,     sg.argmax,           sg.graph};
  causal_lm::GenerateStats stats;
  std::vector<std::uint8_t> cut;
  // No record has been added on this road up to here, so an error leaves the list as it was before
  // the call.
  if (transcribe_status status =
          causal_lm::generate_batched(this, sched, io, n, kv_len, h.eos_id, budget, input, generated, &stats, &cut);
      status != TRANSCRIBE_OK) {
    return status;
  }

  // The stages ran once for all, so their times are split evenly among the valid utterances: 900
  // microseconds over 3 give 300 each. n_valid is at least 1 here, so the division is defined.
  const double share = n_valid;
  for (std::size_t i = 0; i < count; ++i) {
    if (!u[i].valid) {
      append_empty(*this, u[i].too_long ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    transcribe::transcribe_batch_record record = result_record(m, generated[i], n_samples[i]);
    // A cut utterance keeps its text and gets the truncation status in its record. The session's
    // flag is set as soon as one is cut, while the call still returns OK.
    if (i < cut.size() && cut[i] != 0) {
      truncated = true;
      record.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
    }
    record.frontend_us = static_cast<std::int64_t>(static_cast<double>(frontend_total) / share);
    record.encode_us = static_cast<std::int64_t>(static_cast<double>(encode_total) / share);
    record.decode_us = static_cast<std::int64_t>(static_cast<double>(prefill_us + stats.elapsed_us) / share);
    batch_records.push_back(std::move(record));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
