// One utterance: encoder, cross keys and values, then greedy decoding from the start token to
// the end token or the position cap, with a graph per step on CPU-like back ends and one
// fixed-shape step graph elsewhere.
#include "speech-engine/blocks/moonshine/graph_context.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/families/moonshine/moonshine_graphs.h"
#include "speech-engine/families/moonshine/moonshine_passes.h"
#include "speech-engine/families/moonshine/moonshine_try.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::moonshine {
namespace {

// The self cache's positions: one per decoder position.
std::int32_t self_capacity(const MoonshineHParams& h) {
  // Matching the cache to the position cap means that a loop which stops at the cap also stays
  // inside the cache.
  return h.max_position_embeddings > 0 ? h.max_position_embeddings : 512;
}

// Precision 2 stores keys and values as half floats, in half the memory; any other value gets full
// 32-bit floats.
ggml_type kv_type(std::int32_t precision) { return precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Reuses the cache when the encoder length still fits, else allocates it anew.
transcribe_status prepare_cache(MoonshineSession& s) {
  const MoonshineHParams& h = s.moonshine().hparams;
  // The cache is tied to an exact encoder length and to a single utterance. Going from 40 frames
  // to 41, or back to 39, releases it, as does one left over from a batch.
  if (s.kv_cache.buf != nullptr && (s.kv_cache.n_enc != s.n_enc || s.kv_cache.n_batch != 1)) s.kv_cache.release();
  if (s.kv_cache.buf != nullptr) {
    // Old keys and values are not wiped. Resetting the count is enough for the self cache, as
    // steps look only at positions filled since; the cross part is marked stale until
    // fill_cross_cache has rewritten it.
    s.kv_cache.n_past = 0;
    s.kv_cache.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  if (!kv_init(s.kv_cache, s.moonshine().primary_backend, self_capacity(h), s.n_enc, h.dec_d_model, h.dec_n_layers,
               kv_type(s.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "moonshine run: KV cache allocation failed \xE2\x80\x94 out of memory.");
  }
  return TRANSCRIBE_OK;
}

// Computes the decoder's cross-attention keys and values once per utterance, so that no step has
// to project the encoder output again. It needs the scheduler and output left by encode and a
// cache from prepare_cache.
transcribe_status fill_cross_cache(MoonshineSession& s) {
  const MoonshineModel& m = s.moonshine();
  if (!reset_graph_ctx(&s, 4 * kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run: compute context allocation failed (cross_kv) \xE2\x80\x94 out of memory.");
  }
  const MoonshineDecoderGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv_cache, s.n_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.");
  }
  ggml_backend_tensor_set(g.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine run: cross_kv compute failed");
  }
  // Set only after a successful compute, so a failure leaves the cross part marked as not ready.
  s.kv_cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

// The state of the token loop.
struct Decoding {
  std::vector<std::int32_t> tokens;
  // Starts at -1, which no valid token id equals, so decoding cannot look finished before the
  // first token is taken.
  std::int32_t last = -1;
  std::int32_t n_past = 0;

  bool ended(const MoonshineHParams& h) const { return last == h.eos_token_id; }
  // The end token is remembered but not kept as output. With an end id of 2, taking 5, 7, 2 leaves
  // tokens {5, 7} and makes ended true.
  void take(const MoonshineHParams& h, std::int32_t token) {
    last = token;
    if (token != h.eos_token_id) tokens.push_back(token);
  }
};

// Continues from the first step, which run has already made. With a cap of 4 it starts at n_past 1
// and makes at most three more steps, so at most 4 tokens come out.
transcribe_status per_step_loop(MoonshineSession& s, Decoding& d) {
  const MoonshineHParams& h = s.moonshine().hparams;
  while (!d.ended(h)) {
    if (d.n_past >= h.max_position_embeddings) break;
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    std::int32_t next = 0;
    // Positions count from zero, so this names the dump for the step that feeds the 21st token;
    // the other steps pass no name.
    const char* name = d.n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
    MOONSHINE_TRY(decode_step(s, d.n_past, d.last, false, name, &next));
    d.take(h, next);
  }
  return TRANSCRIBE_OK;
}

// Builds and allocates one graph, then runs it for each token with only the input values changed.
// The cache window therefore has a fixed width, and the mask decides how much of it a step may
// see.
transcribe_status fixed_graph_loop(MoonshineSession& s, Decoding& d) {
  const MoonshineModel& m = s.moonshine();
  const MoonshineHParams& h = m.hparams;
  // Doubles until it covers the position cap, then is cut to the cache's size. A cap of 194 goes
  // 64, 128, 256, and a cache of 194 positions brings it back to 194. The 64-bit type keeps the
  // doubling from overflowing for a very large cap.
  std::int64_t window = 64;
  while (window < h.max_position_embeddings) window *= 2;
  const std::int32_t max_n_kv = static_cast<std::int32_t>(std::min<std::int64_t>(window, s.kv_cache.n_ctx));
  if (!reset_graph_ctx(&s, 8 * kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run: compute context allocation failed (step) \xE2\x80\x94 out of memory.");
  }
  const MoonshineStepGraph g = build_step_graph(s.graph_ctx, m.weights, h, s.kv_cache, max_n_kv, s.n_enc, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine run: build_step_graph failed");
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "moonshine run: step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // Everything starts hidden, then the positions filled by earlier steps are opened. On entry
  // after the first step n_past is 1, so only entry 0 is open.
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  std::fill_n(mask.begin(), std::min(d.n_past, max_n_kv), ggml_fp32_to_fp16(0.0f));
  transcribe_set_n_threads(s.sched, s.n_threads);
  while (!d.ended(h) && d.n_past < h.max_position_embeddings) {
    if (s.check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // Keeps the mask index and the cache row below inside the window.
    if (d.n_past + 1 > max_n_kv) {
      transcribe_log(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, d.n_past);
      break;
    }
    const std::int32_t position = d.n_past;
    // Same number as position but in 64 bits, because the tensor write below copies eight bytes.
    // It names the cache row for this token, while position feeds the rotary embedding.
    const std::int64_t row = d.n_past;
    // The token must also attend to itself, so its own entry opens before the compute: at n_past
    // 5, entries 0 to 5 are open.
    mask[static_cast<std::size_t>(d.n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.token_ids, &d.last, 0, sizeof(std::int32_t));
    ggml_backend_tensor_set(g.pos_ids, &position, 0, sizeof(std::int32_t));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(std::int64_t));
    ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "moonshine run: step compute failed (n_past=%d)", d.n_past);
    }
    d.n_past += 1;
    s.kv_cache.n_past = d.n_past;
    std::int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(std::int32_t));
    d.take(h, next);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status MoonshineSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params&) {
  if (model == nullptr || pcm == nullptr || n_samples < 1 || moonshine().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Tested before the old result is cleared, so a call aborted at this point leaves the previous
  // transcript in place.
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  transcribe_dump_init();
  clear_result();
  frontend_us = encode_us = decode_us = 0;
  const std::int64_t start = ggml_time_us();
  const MoonshineModel& m = moonshine();
  const MoonshineHParams& h = m.hparams;

  // The next three calls depend on each other: encode sets the frame count, prepare_cache sizes
  // the cache by it, and fill_cross_cache writes the encoder output into that cache.
  MOONSHINE_TRY(encode(*this, pcm, n_samples, kRunEncodeMessages, true, nullptr));
  MOONSHINE_TRY(prepare_cache(*this));
  MOONSHINE_TRY(fill_cross_cache(*this));
  encode_us = ggml_time_us() - start;
  const std::int64_t decode_start = ggml_time_us();

  Decoding d;
  std::int32_t next = 0;
  // Feeds the start token at position 0. If the prediction is already the end token, neither loop
  // makes a step and no text is produced.
  MOONSHINE_TRY(decode_step(*this, d.n_past, h.decoder_start_token_id, true, nullptr, &next));
  d.take(h, next);
  // Dumping forces the per-step path on every back end, because the later-step dump is written
  // there and not by the fixed graph.
  if (per_step_backend(m) || transcribe_dump_enabled()) {
    MOONSHINE_TRY(per_step_loop(*this, d));
  } else {
    MOONSHINE_TRY(fixed_graph_loop(*this, d));
  }
  // Both loops return normally at the cap, so the last token tells the cases apart: an end token
  // predicted at the final position still counts as complete.
  if (!d.ended(h)) {
    truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) "
                   "before end-of-stream; the transcript may be incomplete. This model is intended for short "
                   "utterances. See transcribe_capabilities.max_audio_ms.",
                   static_cast<int>(d.tokens.size()), h.max_position_embeddings);
  }
  decode_us = ggml_time_us() - decode_start;
  // Without tokens the result stays as clear_result left it, and the call can still return OK.
  if (!d.tokens.empty()) {
    text = transcript(m, d.tokens);
    segments.push_back(transcribe_segment{text, 0, 0, 0, 0, 0, 0});
    timestamp_kind = 0;
    valid = true;
  }
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
