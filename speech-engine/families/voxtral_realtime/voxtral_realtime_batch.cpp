// Several clips in one call: one batched encoder graph, one batched prefill and batched steps
// until every clip has run out of audio tokens or ended, when the decoder uses flash attention,
// dumping is off and there is more than one clip; otherwise clip by clip through run().
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/causal_lm/generate_batched.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/voxtral_realtime/detail/graph_helpers.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_decoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_encoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace transcribe::voxtral_realtime {
namespace {

constexpr std::size_t kBatchEncoderCtxMib = 64;
constexpr std::size_t kBatchPrefillCtxMib = 64;
constexpr std::size_t kBatchStepCtxMib = 32;
constexpr std::int32_t kFirstBatchedPositions = 1024;

// Per-clip working state of the batched path.
struct Clip {
  // Cleared when a clip drops out. The clip keeps its slot in every batched tensor, so slot i is
  // clip i throughout.
  bool active = true;
  // The status reported for a clip that drops out without setting one of its own, such as a null,
  // empty or too short clip.
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  std::int32_t frames = 0;
  std::vector<float> audio;
  // Audio tokens that come from the clip's own frames, without those of the padding behind it.
  std::int32_t n_audio = 0;
};

// Used when no clip is left to decode: one record per clip in input order, carrying nothing but
// its status.
void status_records(transcribe_session& s, const std::vector<Clip>& clips) {
  for (const Clip& c : clips) s.batch_records.emplace_back().status = c.status;
}

// Gives the next graph a fresh session context. The encoder, prefill and step phases each start
// with it, after the phase before has copied its results to host memory.
transcribe_status context(Session& s, std::size_t mib) {
  if (transcribe_reset_graph_ctx(&s, mib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

// Reuses the batched cache when the clip count is equal and the capacity is large enough, and
// clears its contents either way. A cache for 4 clips and 2048 positions serves a request for 4
// and 1024, but a request for 3 clips allocates anew.
transcribe_status prepare_cache(Session& s, const Model& m, std::int32_t n, std::int32_t length) {
  const HParams& h = m.hparams;
  if (s.kv_batched.k != nullptr && s.kv_batched_n == n && s.kv_batched_ctx >= length) {
    causal_lm::kv_clear(s.kv_batched);
    return TRANSCRIBE_OK;
  }
  causal_lm::kv_free(s.kv_batched);
  // Zeroed before the allocation, so a failure does not leave the sizes of the freed cache behind
  // for the reuse test above.
  s.kv_batched_n = 0;
  s.kv_batched_ctx = 0;
  if (!causal_lm::kv_init_batched(s.kv_batched, m.primary_backend, length, h.dec_n_kv_heads, h.dec_head_dim,
                                  h.dec_n_layers, n, kv_type_for(s.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run_batch: batched KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  s.kv_batched_n = n;
  s.kv_batched_ctx = length;
  causal_lm::kv_clear(s.kv_batched);
  return TRANSCRIBE_OK;
}

}  // namespace

// A bad clip does not fail the call: it is marked inactive, the others go on, and its status ends
// up in its batch record. A failure of a shared graph or allocation returns an error for the whole
// batch, before the batched path has added a record. One delay serves all clips, so their prompts
// are identical and equally long, which is what lets a single prefill cover them.
transcribe_status Session::run_batch(const float* const* pcm, const std::int32_t* n_samples, std::int32_t n,
                                     const transcribe_run_params& params) {
  if (model == nullptr || realtime().backends.backends.empty() || !realtime().frontend || pcm == nullptr ||
      n_samples == nullptr || n < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_dump_init();
  if (!dec_flash || transcribe_dump_enabled() || n == 1) {
    return causal_lm::run_batch_one_by_one(*this, pcm, n_samples, n, params);
  }
  const Model& m = realtime();
  const HParams& h = m.hparams;
  const std::int32_t d = h.default_delay_tokens;
  const std::size_t count = static_cast<std::size_t>(n);
  const std::size_t width = static_cast<std::size_t>(h.dec_hidden);
  std::vector<Clip> clips(count);

  // Front ends, clip by clip.
  std::int64_t start = ggml_time_us();
  std::int32_t t_mel = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Clip& c = clips[i];
    if (pcm[i] == nullptr || n_samples[i] < 1) {
      c.active = false;
      continue;
    }
    const std::vector<float> framed = framed_clip(h, pcm[i], n_samples[i], d);
    std::int32_t bins = 0;
    if (m.frontend->compute(framed.data(), framed.size(), c.mel, bins, c.frames, n_threads) != 0 ||
        bins != h.enc_num_mel_bins) {
      c.active = false;
      continue;
    }
    // Clips that failed above do not count, so the batch is no longer than its longest usable
    // clip.
    t_mel = std::max(t_mel, c.frames);
  }
  const std::int64_t frontend_total = ggml_time_us() - start;
  // Also taken when no clip is usable, as t_mel is then still 0. The call itself succeeds and the
  // records tell what happened.
  if (t_mel <= 4) {
    status_records(*this, clips);
    return TRANSCRIBE_OK;
  }
  if (!ensure_sched(*this)) return TRANSCRIBE_ERR_GGUF_LOAD;

  // One encoder graph over every clip, the shorter ones padded with zero frames after their end.
  start = ggml_time_us();
  if (transcribe_status status = context(*this, kBatchEncoderCtxMib); status != TRANSCRIBE_OK) return status;
  const EncoderBatchGraph eg = encoder_batched(graph_ctx, m.weights, h, t_mel, n, enc_flash);
  if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, eg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run_batch: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  const std::size_t per_clip = static_cast<std::size_t>(h.enc_num_mel_bins) * static_cast<std::size_t>(t_mel);
  // Clip i owns the per_clip floats from i * per_clip on. With 128 bins and t_mel 1000 that is
  // 128000 floats; a clip of 600 frames fills the first 76800 and the other 51200 stay zero.
  // Inactive clips stay zero throughout.
  std::vector<float> features(per_clip * count, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    if (clips[i].active) {
      frame_major(clips[i].mel, h.enc_num_mel_bins, clips[i].frames, 0, clips[i].frames,
                  features.data() + i * per_clip);
    }
  }
  ggml_backend_tensor_set(eg.mel_in, features.data(), 0, features.size() * sizeof(float));
  // One list of positions and one mask serve every clip, because all of them are padded to the
  // same length.
  std::vector<std::int32_t> positions(static_cast<std::size_t>(eg.n_enc));
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> enc_mask = sliding_window_mask(eg.n_enc, h.enc_sliding_window);
  ggml_backend_tensor_set(eg.mask, enc_mask.data(), 0, enc_mask.size() * sizeof(ggml_fp16_t));
  if (!compute(*this, eg.graph))
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: encoder compute failed");
  std::vector<float> projected(width * static_cast<std::size_t>(eg.n_tokens) * count);
  ggml_backend_tensor_get(eg.proj_out, projected.data(), 0, projected.size() * sizeof(float));
  for (std::size_t i = 0; i < count; ++i) {
    Clip& c = clips[i];
    if (!c.active) continue;
    // Drops the tokens that stem from padding: if the clip's own frames give 50 tokens and the
    // padded graph 80, only 50 are kept. The minimum also keeps the copy below inside this clip's
    // part of `projected`.
    c.n_audio = std::min(audio_tokens(c.frames, h.downsample_factor), eg.n_tokens);
    if (c.n_audio == 0) {
      c.active = false;
      continue;
    }
    // Each clip takes n_tokens rows whatever its own length, so with 80 tokens clip 2 starts at
    // row 160.
    const float* first = projected.data() + i * width * static_cast<std::size_t>(eg.n_tokens);
    c.audio.assign(first, first + static_cast<std::size_t>(c.n_audio) * width);
  }
  const std::int64_t encode_total = ggml_time_us() - start;

  // This runs a graph of its own on the same scheduler, which is why it comes after the encoder
  // output has been read.
  if (compute_ada_scales(*this, m, d) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF_LOAD;
  const std::vector<std::int32_t> prompt = prompt_tokens(m, d);
  const auto P = static_cast<std::int32_t>(prompt.size());
  std::int32_t longest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Clip& c = clips[i];
    if (!c.active) continue;
    // The prompt uses up one audio token per position, so a clip needs more than P of them to have
    // anything left to decode. A shorter one keeps the default status.
    if (c.n_audio <= P) {
      c.active = false;
    } else if (h.dec_max_position > 0 && h.dec_max_position < std::int64_t{c.n_audio} + 1) {
      // One position more than the audio tokens must fit: with a cap of 100, a clip of 99 tokens
      // passes and one of 100 is refused. A cap of 0 or less switches the test off in this path.
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "voxtral_realtime run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens exceed the "
                     "model's %d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                     "transcribe_capabilities.max_audio_ms.",
                     static_cast<int>(i), c.n_audio, h.dec_max_position);
      c.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      c.active = false;
    } else {
      longest = std::max(longest, c.n_audio);
    }
  }
  // An active clip has more than P tokens here, so this holds only when none is left.
  if (longest <= P) {
    status_records(*this, clips);
    return TRANSCRIBE_OK;
  }
  std::int32_t length = causal_lm::power_of_two_cover(longest + 1, kFirstBatchedPositions);
  if (h.dec_max_position > 0) length = std::min(length, h.dec_max_position);
  // The step graph attends over the positions the longest clip can use, not over the whole
  // allocated length, which may be larger.
  const std::int32_t n_kv = std::min(length, longest);
  if (transcribe_status status = prepare_cache(*this, m, n, length); status != TRANSCRIBE_OK) return status;

  // One prefill of the prompt for every clip.
  const std::int64_t decode_start = ggml_time_us();
  if (transcribe_status status = context(*this, kBatchPrefillCtxMib); status != TRANSCRIBE_OK) return status;
  const PrefillBatchGraph pg = prefill_batched(graph_ctx, m.weights, h, kv_batched, ada_scale, dec_flash, P, n);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run_batch: prefill graph allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<std::int32_t> ids;
  std::vector<float> audio_in(width * static_cast<std::size_t>(P) * count, 0.0f);
  std::vector<std::int64_t> rows;
  // Inactive clips get the prompt as well, since the graph has a fixed batch size, but their audio
  // stays zero. Cache rows count within a clip: with P = 3 and two clips they are 0 1 2 0 1 2.
  for (std::size_t i = 0; i < count; ++i) {
    ids.insert(ids.end(), prompt.begin(), prompt.end());
    for (std::int32_t t = 0; t < P; ++t) rows.push_back(t);
    if (clips[i].active) {
      // Taking P rows stays in bounds because an active clip has more than P audio tokens.
      std::copy_n(clips[i].audio.data(), width * static_cast<std::size_t>(P),
                  audio_in.data() + i * width * static_cast<std::size_t>(P));
    }
  }
  ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
  ggml_backend_tensor_set(pg.audio, audio_in.data(), 0, audio_in.size() * sizeof(float));
  positions.resize(static_cast<std::size_t>(P));
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(P);
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.cache_rows, rows.data(), 0, rows.size() * sizeof(std::int64_t));
  // The prompts are equally long, so the last prompt position is P - 1 for every clip.
  const std::vector<std::int32_t> last(count, P - 1);
  ggml_backend_tensor_set(pg.last, last.data(), 0, last.size() * sizeof(std::int32_t));
  if (!compute(*this, pg.graph))
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: prefill compute failed");
  std::vector<std::int32_t> first(count, 0);
  // Must be read before the context and the scheduler are reset for the step graph.
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, count * sizeof(std::int32_t));

  // Batched steps, each clip fed its own audio token until it runs out of them or ends.
  if (transcribe_status status = context(*this, kBatchStepCtxMib); status != TRANSCRIBE_OK) return status;
  const StepBatchGraph sg = step_batched(graph_ctx, m.weights, h, kv_batched, ada_scale, dec_flash, n_kv, n);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime run_batch: step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  transcribe_set_n_threads(sched, n_threads);
  causal_lm::GenerateInput input;
  // An inactive clip has flag 0 and an end position equal to its start position P, so it has no
  // positions to decode. An active one runs from P up to its own number of audio tokens.
  input.active.assign(count, 0);
  input.first_token = first;
  input.next_position.assign(count, P);
  causal_lm::PerPositionInputs per_position;
  per_position.end_position.assign(count, P);
  std::vector<std::vector<std::int32_t>> generated(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!clips[i].active) continue;
    input.active[i] = 1;
    per_position.end_position[i] = clips[i].n_audio;
    // The prefill has already produced the first token, so the list starts with it.
    generated[i] = {first[i]};
  }
  std::vector<float> step_audio(width * count, 0.0f);
  // Uploads one audio row per clip ahead of each step. The lambda refers to locals of this
  // function, which is fine because generate_batched runs and returns within it.
  per_position.before_step = [&](const std::vector<std::int32_t>& fed) {
    for (std::size_t i = 0; i < count; ++i) {
      float* row = step_audio.data() + i * width;
      if (!clips[i].active) {
        std::fill_n(row, width, 0.0f);
        continue;
      }
      // A clip may be finished while others still step, so its position is held at its last row:
      // with 120 tokens, position 130 reads row 119.
      const std::size_t at = static_cast<std::size_t>(std::min(fed[i], clips[i].n_audio - 1));
      std::copy_n(clips[i].audio.data() + at * width, width, row);
    }
    ggml_backend_tensor_set(sg.audio, step_audio.data(), 0, step_audio.size() * sizeof(float));
  };
  const EncDecStepIO io{sg.input_ids, sg.positions, sg.cache_rows, sg.mask, sg.argmax, sg.graph};
  if (transcribe_status status =
          causal_lm::generate_batched(this, sched, io, n, n_kv, h.eos_id, std::numeric_limits<std::int32_t>::max(),
                                      input, generated, nullptr, nullptr, &per_position);
      status != TRANSCRIBE_OK) {
    // An abort is passed on unchanged, so the caller can tell it from a failure; other errors are
    // logged and become one status.
    return status == TRANSCRIBE_ERR_ABORTED
               ? status
               : fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral_realtime run_batch: step compute failed");
  }
  const std::int64_t decode_total = ggml_time_us() - decode_start;

  // The phases ran once for the whole batch, so their times are split evenly: 900 us over 3 active
  // clips is 300 us each. The lower bound of 1 rules out a division by zero.
  const std::int64_t share =
      std::max<std::int64_t>(1, std::count_if(clips.begin(), clips.end(), [](const Clip& c) { return c.active; }));
  for (std::size_t i = 0; i < count; ++i) {
    transcribe::transcribe_batch_record& record = batch_records.emplace_back();
    if (!clips[i].active) {
      record.status = clips[i].status;
      continue;
    }
    std::vector<std::int32_t>& tokens = generated[i];
    // The end token closes a clip but is not part of its transcript.
    if (!tokens.empty() && tokens.back() == h.eos_id) tokens.pop_back();
    record.text = tokens_to_text(m, tokens);
    transcribe::transcribe_segment& segment = record.segments.emplace_back();
    segment.text = record.text;
    // The end time comes from the caller's sample count, not the padded length: 24000 samples at
    // 16000 Hz give 1500 ms. The product is taken in 64 bits because a factor of 1000 would soon
    // overflow 32.
    segment.t1_ms = std::int64_t{n_samples[i]} * 1000 / h.fe_sample_rate;
    record.timestamp_kind = 0;
    record.valid = true;
    record.status = TRANSCRIBE_OK;
    record.frontend_us = frontend_total / share;
    record.encode_us = encode_total / share;
    record.decode_us = decode_total / share;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
