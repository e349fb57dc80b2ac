// One utterance: stacked log-mel features, the encoder and its pooled BPE CTC hypothesis, the
// projector, one decoder pass over audio and text slots, its collapse and the result.
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/granite_nar/granite_nar_decoding.h"
#include "speech-engine/families/granite_nar/granite_nar_graphs.h"
#include "speech-engine/families/granite_nar/granite_nar_model.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <string>

namespace transcribe::granite_nar {
namespace {

// The three context sizes below bound graph metadata, meaning tensor headers and node lists,
// because the contexts are created without data allocation. A graph that gains many nodes may need
// a larger figure here, while longer audio mainly grows the scheduler's buffers.
constexpr std::size_t kMib = 1024 * 1024;
constexpr std::size_t kEncoderCtxBytes = 32 * kMib;
constexpr std::size_t kProjectorCtxBytes = 16 * kMib;
constexpr std::size_t kDecoderCtxBytes = 128 * kMib;

// A metadata-only context for one graph, freed on every path.
struct GraphContext {
  // The last initializer turns off data allocation, so tensors built here have no buffer until the
  // scheduler gives them one. ggml_init can return null, and the callers check ctx before building
  // a graph.
  explicit GraphContext(std::size_t bytes) : ctx(ggml_init(ggml_init_params{bytes, nullptr, true})) {}
  ~GraphContext() {
    if (ctx != nullptr) ggml_free(ctx);
  }
  // A copy would free the same context twice.
  GraphContext(const GraphContext&) = delete;
  GraphContext& operator=(const GraphContext&) = delete;
  ggml_context* ctx;
};

// An input the graph does not read (positions without decoder layers) has no buffer to fill.
void set_input(ggml_tensor* t, const void* data, std::size_t bytes) {
  // The buffer appears when the scheduler allocates the graph, so a call made before that step
  // would silently write nothing.
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, data, 0, bytes);
}

// The size is counted in elements and copied as floats, so the tensor must be contiguous F32. Call
// it before the scheduler is reset for the next graph, since the memory behind the tensor is then
// reused.
void read_back(const ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<std::size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

void dump_encoder(const GraniteNarEncoderGraph& g) {
  for (const ggml_tensor* t : {g.input_linear_out, g.block0_post_ff1, g.block0_post_attn, g.block0_post_conv,
                               g.block0_post_ff2, g.block0_out}) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
  }
  for (const ggml_tensor* t : {g.mid_prev_out, g.mid_out, g.last_out}) {
    // A middle or last tap can be the same tensor as the output of block 0, which the first loop
    // has already written.
    if (t != nullptr && t != g.block0_out) dump_tensor(ggml_get_name(t), t, "encoder");
  }
  if (g.ctc_logits != nullptr) dump_tensor("enc.ctc_logits", g.ctc_logits, "encoder");
}

// Blocks until the graph is done, so the measured time covers the whole computation. On failure
// the time is left as it was.
transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* what, std::int64_t* us) {
  const std::int64_t start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar run: %s compute failed (%d)", what, static_cast<int>(status));
  }
  if (us != nullptr) *us = ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

// Leaves enc_out on the host for run_projector and the scheduler for both later stages, so it has
// to run first. Its context belongs to the session instead of a GraphContext and stays alive until
// the next run replaces it.
transcribe_status run_encoder(GraniteNarSession& s, std::int32_t T, std::vector<std::int32_t>& hypothesis) {
  const GraniteNarModel& m = s.nar();
  const GraniteNarHParams& h = m.hparams;
  if (s.enc_ctx != nullptr) ggml_free(s.enc_ctx);
  // Assigning the result at once also overwrites the pointer just freed, so a failed allocation
  // leaves null and not a dangling context.
  s.enc_ctx = ggml_init(ggml_init_params{kEncoderCtxBytes, nullptr, true});
  if (s.enc_ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar run: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  GraniteNarEncoderGraph g;
  encoder(g, s.enc_ctx, m.weights, h, T);
  if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite_nar run: sched_new failed");
  // Reset drops the previous graph's assignments, which must happen before another graph is
  // allocated. Inputs are written only after allocation, when their tensors have memory.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  set_encoder_inputs(g, h, s.features);
  transcribe_set_n_threads(s.sched, s.n_threads);
  if (transcribe_status status = compute(s.sched, g.graph, "encoder", &s.encode_us); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_dump_enabled()) dump_encoder(g);
  // The projector graph is allocated from the same scheduler and may overwrite these outputs, so
  // they are copied to the host now.
  read_back(g.cat_out, s.enc_out);
  if (g.ctc_logits != nullptr) read_back(g.ctc_logits, s.ctc_logits);
  std::int32_t V = 0;
  s.bpe_logits.clear();
  if (g.ctc_bpe_logits != nullptr) {
    read_back(g.ctc_bpe_logits, s.bpe_logits);
    V = static_cast<std::int32_t>(g.ctc_bpe_logits->ne[0]);
  }
  std::vector<float> importance;
  if (g.mid_blank_probs != nullptr) {
    read_back(g.mid_blank_probs, importance);
    // Turns each blank probability into a weight for pooling: a frame with blank at 0.9 counts
    // 0.1, one with blank at 0.2 counts 0.8.
    for (float& p : importance) p = 1.0f - p;
  }
  hypothesis.clear();
  // Without a BPE head V stays 0 and the hypothesis stays empty, which the caller accepts as an
  // empty transcript. Only a false result from the decoding itself is an error.
  if (V > 0 && !importance.empty() &&
      !bpe_ctc_greedy(importance, s.bpe_logits.data(), V, T, h.enc_bpe_pool_window, h.enc_bpe_blank_id, hypothesis)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Takes the captured layers from enc_out, so T must be the value the encoder ran with. Leaves
// n_audio and audio_embeds for the length check and the decoder.
transcribe_status run_projector(GraniteNarSession& s, std::int32_t T) {
  const GraniteNarModel& m = s.nar();
  const GraniteNarHParams& h = m.hparams;
  GraphContext pctx(kProjectorCtxBytes);
  if (pctx.ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar run: projector compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  GraniteNarProjectorGraph g;
  projector(g, pctx.ctx, m.weights, h, T);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar run: projector graph allocation failed \xE2\x80\x94 out of memory.");
  }
  set_input(g.enc_in, s.enc_out.data(), ggml_nbytes(g.enc_in));
  if (g.pad_zero != nullptr) {
    // Scheduler memory is not cleared and may still hold values of the previous graph, so the
    // padding has to be written explicitly.
    const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(g.pad_zero)), 0.0f);
    set_input(g.pad_zero, zeros.data(), zeros.size() * sizeof(float));
  }
  if (transcribe_status status = compute(s.sched, g.graph, "projector", nullptr); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_dump_enabled()) {
    dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    dump_tensor("proj.out", g.out, "projector");
  }
  // Keeps the queries backed by whole groups of real frames. With a rate of 5 and T = 32, 32 / 5
  // gives 6, so a graph with 9 queries has its last 3 dropped; T below the rate gives 0.
  s.n_audio = std::min(g.n_queries, T / h.prj_downsample_rate);
  const std::size_t width = static_cast<std::size_t>(g.out->ne[0]);
  s.audio_embeds.resize(width * static_cast<std::size_t>(std::max(s.n_audio, 0)));
  if (!s.audio_embeds.empty()) {
    // The width is the innermost dimension, so the first n_audio rows lie together at offset 0 and
    // a shorter read trims the tail.
    ggml_backend_tensor_get(g.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Expects audio_embeds already scaled and the total length already checked by run. The whole
// output comes from one pass, with no cache or loop over tokens.
transcribe_status run_decoder(GraniteNarSession& s, const std::vector<std::int32_t>& slots,
                              std::vector<std::int32_t>& ids) {
  const GraniteNarModel& m = s.nar();
  const GraniteNarHParams& h = m.hparams;
  const auto M = static_cast<std::int32_t>(slots.size());
  GraphContext dctx(kDecoderCtxBytes);
  if (dctx.ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  GraniteNarDecoderGraph g;
  decoder(g, dctx.ctx, m.weights, h, s.n_audio, M);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite_nar run: decoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.n_total));
  // Positions count from 0 to n_total - 1 without restarting between audio and text.
  for (std::int32_t i = 0; i < g.n_total; ++i) positions[static_cast<std::size_t>(i)] = i;
  set_input(g.audio_in, s.audio_embeds.data(), ggml_nbytes(g.audio_in));
  set_input(g.text_ids, slots.data(), slots.size() * sizeof(std::int32_t));
  set_input(g.positions, positions.data(), positions.size() * sizeof(std::int32_t));
  if (transcribe_status status = compute(s.sched, g.graph, "decoder", &s.decode_us); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_dump_enabled()) {
    dump_tensor("dec.flat_embeds", g.flat_embeds, "decoder");
    dump_tensor("dec.text_logits", g.logits, "decoder");
  }
  std::vector<float> logits;
  read_back(g.logits, logits);
  // Reads the logits as M rows of dec_vocab_size values, one row for each text slot, and reduces
  // them to the final token ids.
  collapse_argmax(logits.data(), h.dec_vocab_size, M, h.eos_id, ids);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status GraniteNarSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params&) {
  if (pcm == nullptr || n_samples < 1 || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_dump_init();
  const GraniteNarModel& m = nar();
  const GraniteNarHParams& h = m.hparams;
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");

  const std::int64_t start = ggml_time_us();
  std::int32_t T = 0;
  // T, the number of stacked frames, is set here and sizes both the encoder and projector graphs.
  if (transcribe_status status = mel_stack(*m.frontend, pcm, n_samples, n_threads, features, T);
      status != TRANSCRIBE_OK) {
    return fail(status, "granite_nar run: mel/stack failed (%s)", transcribe_status_str(status));
  }
  n_frames = T;
  frontend_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {T, h.enc_input_dim};
    dump_host_f32("enc.mel.in", features.data(), static_cast<std::int64_t>(features.size()), shape, 2, "encoder");
  }

  std::vector<std::int32_t> hypothesis;
  if (transcribe_status status = run_encoder(*this, T, hypothesis); status != TRANSCRIBE_OK) return status;
  std::vector<std::int32_t> ids;
  // With an empty hypothesis there is nothing to correct, so the projector and decoder are skipped
  // and ids stays empty. The run still succeeds, with empty input to the tokenizer.
  if (!hypothesis.empty()) {
    if (transcribe_status status = run_projector(*this, T); status != TRANSCRIBE_OK) return status;
    std::vector<std::int32_t> slots;
    text_slots(hypothesis, h.eos_id, slots);
    const auto M = static_cast<std::int32_t>(slots.size());
    // A session limit can only lower the model's own: zero or a negative n_ctx selects the model
    // maximum, and a larger n_ctx is cut down to it.
    const std::int32_t limit =
        n_ctx > 0 ? std::min(n_ctx, h.dec_max_position_embeddings) : h.dec_max_position_embeddings;
    // The check needs n_audio from run_projector and must precede the decoder graph. With a limit
    // of 1000, 900 audio positions and 120 slots make 1020 and are refused. The sum is taken in 64
    // bits so it cannot wrap.
    if (std::int64_t{n_audio} + M > limit) {
      return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                  "granite_nar run: input too long \xE2\x80\x94 %d audio + %d text tokens exceed the %d-token context. "
                  "Shorten audio or see transcribe_capabilities.max_audio_ms.",
                  n_audio, M, limit);
    }
    // Divides by the multiplier so that a later scaling by the same factor cancels out: with 12, a
    // value of 6.0 becomes 0.5. It works in place and so must happen once per projector run. A
    // multiplier of zero or less skips it, which also avoids dividing by zero.
    if (h.dec_embedding_multiplier > 0.0f) {
      const float inverse = 1.0f / h.dec_embedding_multiplier;
      for (float& v : audio_embeds) v *= inverse;
    }
    if (transcribe_status status = run_decoder(*this, slots, ids); status != TRANSCRIBE_OK) return status;
  }
  text = m.tokenizer_.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
  timestamp_kind = 0;
  valid = true;
  segments.clear();
  transcribe_segment segment;
  segment.text = text;
  segment.t0_ms = 0;
  // Widened before multiplying, because a 32-bit product would overflow beyond 2,147,483 samples.
  // At 16000 Hz, 40000 samples give 2500 ms.
  segment.t1_ms = std::int64_t{n_samples} * 1000 / h.fe_sample_rate;
  segments.push_back(std::move(segment));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
