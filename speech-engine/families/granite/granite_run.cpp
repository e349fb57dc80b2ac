// One utterance: stacked log-mel features, the encoder and projector, the prompt with the audio
// in its gap, the prefill, the greedy steps and the result.
#include "speech-engine/families/granite/granite_run.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/granite/granite_decoder_graph.h"
#include "speech-engine/families/granite/granite_encoder_graph.h"
#include "speech-engine/families/granite/granite_prompt.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <string>

namespace transcribe::granite {
namespace {

// Sizes in MiB for graph descriptions alone; tensor data is placed by the scheduler, not in these
// contexts.
constexpr std::size_t kEncoderCtxMib = 32;
constexpr std::size_t kProjectorCtxMib = 16;
constexpr std::size_t kDecoderCtxMib = 64;
constexpr std::size_t kStepCtxMib = 32;

// A temporary metadata-only context for one graph.
struct GraphContext {
  explicit GraphContext(std::size_t mib) : ctx(ggml_init(ggml_init_params{mib * 1024 * 1024, nullptr, true})) {}
  ~GraphContext() {
    if (ctx != nullptr) ggml_free(ctx);
  }
  // A copy would free the same context twice.
  GraphContext(const GraphContext&) = delete;
  GraphContext& operator=(const GraphContext&) = delete;
  ggml_context* ctx;
};

// Stages the graph did not record are null and skipped, here and in dump_decoder.
void dump_encoder(const GraniteEncoderGraph& g) {
  for (ggml_tensor* t : {g.input_linear, g.block0, g.block_mid, g.block_last, g.out}) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
  }
}

void dump_decoder(const GraniteDecoderGraph& g) {
  for (ggml_tensor* t :
       {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head, g.logits}) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "decoder");
  }
}

}  // namespace

// Adds the 256 reserved output tokens and rounds up to a multiple of 256: a prompt of 300 gives
// 811 / 256 * 256 = 768, which covers 556. The sum is 64-bit so that a huge prompt cannot overflow
// it.
std::int32_t run_cache_length(std::int32_t t_prompt) {
  return static_cast<std::int32_t>((std::int64_t{t_prompt} + 511) / 256 * 256);
}

// The limit wins over the need: when need exceeds limit the result is too short, so the caller has
// to compare the two itself.
std::int32_t batch_cache_length(std::int32_t need, std::int32_t limit) {
  return std::min(causal_lm::power_of_two_cover(need, 1024), limit);
}

// Multiplies in 64 bits and rounds down: 24000 samples at 16000 Hz give 1500 ms. A rate that is
// not positive gives 0.
std::int64_t duration_ms(const GraniteModel& model, std::int32_t n_samples) {
  const std::int64_t rate = model.hparams.fe_sample_rate;
  return rate > 0 ? std::int64_t{n_samples} * 1000 / rate : 0;
}

void fill_result(const GraniteModel& model, const std::vector<std::int32_t>& tokens, std::int64_t duration,
                 bool word_timestamps, std::string& text, std::vector<transcribe_word>& words,
                 std::vector<transcribe_segment>& segments, std::int32_t& timestamp_kind) {
  const std::string decoded = model.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  timestamp_kind = 0;
  if (word_timestamps) {
    text = parse_word_timestamps(decoded, duration, words, segments);
    // The word list stays empty when the decoded text is blank or only "_"; the result then falls
    // through to the plain form.
    if (!words.empty()) {
      timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  text = decoded;
  // The plain form has exactly one segment, running from 0 to the full duration.
  segments.clear();
  transcribe_segment segment;
  segment.text = decoded;
  segment.t0_ms = 0;
  segment.t1_ms = duration;
  segments.push_back(std::move(segment));
}

// Runs the encoder and then the projector as two graphs on the session's one scheduler, carrying
// the encoder output across in host memory. On success audio holds the projector rows and n_audio
// their count; n_audio stays 0 on failure. The optional timers are added to, so a caller that
// wants one run's time zeroes them first.
transcribe_status encode_one(GraniteSession& s, const std::vector<float>& features, std::int32_t frames,
                             std::vector<float>& audio, std::int32_t& n_audio, std::int64_t* encoder_us,
                             std::int64_t* projector_us, const char* stage) {
  const GraniteModel& m = s.granite();
  const GraniteHParams& h = m.hparams;
  n_audio = 0;
  if (frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_reset_graph_ctx(&s, kEncoderCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: compute context allocation failed \xE2\x80\x94 out of memory.",
                stage);
  }
  const GraniteEncoderGraph eg = encoder(s.graph_ctx, m.weights, h, frames);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(s)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: ggml_backend_sched_new failed", stage);
  // Each graph follows the same order: reset, allocate, write inputs, compute, read outputs.
  // Inputs have no memory before the allocation, and the next reset gives up the memory of the
  // previous graph.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", stage);
  }
  set_encoder_inputs(eg, h, features);
  transcribe_set_n_threads(s.sched, s.n_threads);
  std::int64_t start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, eg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: encoder graph compute failed (%d)", stage, static_cast<int>(status));
  }
  if (encoder_us != nullptr) *encoder_us += ggml_time_us() - start;
  if (transcribe_dump_enabled()) dump_encoder(eg);
  // The copy has to be made before the projector graph resets the scheduler.
  std::vector<float> encoded(static_cast<std::size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, encoded.data(), 0, encoded.size() * sizeof(float));

  GraphContext pctx(kProjectorCtxMib);
  if (pctx.ctx == nullptr) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "%s: projector compute context allocation failed \xE2\x80\x94 out of memory.", stage);
  }
  const GraniteProjectorGraph pg = projector(pctx.ctx, m.weights, h, frames);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: projector graph allocation failed \xE2\x80\x94 out of memory.",
                stage);
  }
  ggml_backend_tensor_set(pg.enc_in, encoded.data(), 0, encoded.size() * sizeof(float));
  // Allocated memory is not cleared, so the padding frames must be written as zeros explicitly.
  if (pg.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<std::size_t>(ggml_nelements(pg.enc_pad)), 0.0f);
    ggml_backend_tensor_set(pg.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, pg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: projector graph compute failed (%d)", stage, static_cast<int>(status));
  }
  if (projector_us != nullptr) *projector_us += ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    dump_tensor("proj.qformer.out", pg.qformer_out, "projector");
    dump_tensor("proj.out", pg.out, "projector");
  }
  n_audio = pg.n_audio;
  audio.resize(static_cast<std::size_t>(ggml_nelements(pg.out)));
  ggml_backend_tensor_get(pg.out, audio.data(), 0, audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Takes one utterance from samples to text: features, audio rows, prompt, prefill, then greedy
// steps over the same key/value cache. The features, audio and cache are session members reused by
// later calls, so a session cannot serve two runs at once.
transcribe_status GraniteSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples < 1 || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_dump_init();
  const GraniteModel& m = granite();
  const GraniteHParams& h = m.hparams;
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite run: model has no MelFrontend");

  std::int64_t start = ggml_time_us();
  std::int32_t frames = 0;
  if (transcribe_status status = mel_stack(*m.frontend, pcm, n_samples, n_threads, features, frames);
      status != TRANSCRIBE_OK) {
    return fail(status, "granite run: mel/stack failed (%s)", transcribe_status_str(status));
  }
  frontend_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {frames, h.enc_input_dim};
    dump_host_f32("enc.mel.in", features.data(), static_cast<std::int64_t>(features.size()), shape, 2, "encoder");
  }
  // Zeroed because encode_one adds to it. The projector timer is passed as null, so its time is
  // not part of encode_us.
  encode_us = 0;
  if (transcribe_status status =
          encode_one(*this, features, frames, audio, n_audio, &encode_us, nullptr, "granite run");
      status != TRANSCRIBE_OK) {
    return status;
  }

  std::vector<std::int32_t> prefix;
  std::vector<std::int32_t> suffix;
  if (transcribe_status status = build_prompt(m, &params, prefix, suffix); status != TRANSCRIBE_OK) return status;
  std::vector<std::int32_t> ids(prefix);
  // The gap holds id 0 only to keep the positions; the decoder graph receives the projected audio
  // as a separate input for them.
  ids.insert(ids.end(), static_cast<std::size_t>(n_audio), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  const auto t_prompt = static_cast<std::int32_t>(ids.size());
  const std::int32_t limit = causal_lm::context_limit(h.max_position_embeddings, n_ctx);
  // Room for the full generation reserve is demanded up front: a prompt of 1000 tokens needs a
  // limit of at least 1256. Checking here avoids allocating a cache for input that cannot fit.
  const std::int64_t need = std::int64_t{t_prompt} + kGenerationReserve;
  if (limit < need) {
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "granite run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within "
                "the %d-token context (need %lld). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
                "split it into segments.",
                n_audio, t_prompt - n_audio, limit, static_cast<long long>(need));
  }
  const std::int32_t kv_len = run_cache_length(t_prompt);
  // The cache only grows: one that is long enough is kept, a shorter one is freed and allocated
  // again at the new length. After a long utterance kv.n_ctx can therefore exceed kv_len, and the
  // step graph below is sized by kv.n_ctx.
  if (kv.k != nullptr && kv.n_ctx < kv_len) causal_lm::kv_free(kv);
  if (kv.k == nullptr && !causal_lm::kv_init(kv, m.primary_backend, kv_len, h.dec_n_kv_heads, h.dec_head_dim,
                                             h.dec_n_layers, kv_type_for(precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                kv_len, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }
  if (kv.n_ctx < t_prompt) {
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG, "granite run: T_prompt=%d exceeds kv.n_ctx=%d", t_prompt, kv.n_ctx);
  }

  // Prefill.
  std::vector<float> logits(static_cast<std::size_t>(h.vocab_size));
  {
    GraphContext dctx(kDecoderCtxMib);
    if (dctx.ctx == nullptr) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "granite run: decoder compute context allocation failed \xE2\x80\x94 out of memory.");
    }
    // The prefix and suffix lengths tell the graph where the audio rows go; together with n_audio
    // they add up to t_prompt.
    const GraniteDecoderGraph dg =
        decoder(dctx.ctx, m.weights, h, kv, t_prompt, n_audio, static_cast<std::int32_t>(prefix.size()),
                static_cast<std::int32_t>(suffix.size()), dec_flash);
    if (dg.graph == nullptr || dg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The scheduler exists at this point because encode_one succeeded.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, dg.graph)) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "granite run: decoder prefill graph allocation failed \xE2\x80\x94 out of memory.");
    }
    std::vector<std::int32_t> positions(static_cast<std::size_t>(t_prompt));
    for (std::int32_t i = 0; i < t_prompt; ++i) positions[static_cast<std::size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(t_prompt);
    ggml_backend_tensor_set(dg.input_ids, ids.data(), 0, ids.size() * sizeof(std::int32_t));
    // The byte count comes from the graph's tensor, so the audio rows must match its shape.
    ggml_backend_tensor_set(dg.audio, audio.data(), 0, ggml_nbytes(dg.audio));
    ggml_backend_tensor_set(dg.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
    ggml_backend_tensor_set(dg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe_set_n_threads(sched, n_threads);
    start = ggml_time_us();
    if (const ggml_status status = ggml_backend_sched_graph_compute(sched, dg.graph); status != GGML_STATUS_SUCCESS) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: decoder prefill compute failed (%d)",
                  static_cast<int>(status));
    }
    // Assigned rather than added, which drops the decode time of an earlier run.
    decode_us = ggml_time_us() - start;
    // The prefill filled cells 0 to t_prompt - 1, so the first step continues at cell t_prompt.
    kv.counters = {t_prompt, t_prompt};
    if (transcribe_dump_enabled()) dump_decoder(dg);
    // Read before the step graph resets the scheduler; vocab_size floats are one row of logits.
    ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
  }
  // The first output token comes from the prefill logits on the host. Later ones come from the
  // argmax node in the step graph.
  std::vector<std::int32_t> tokens{causal_lm::host_argmax(logits.data(), h.vocab_size)};
  // The earlier check against need already leaves at least 256 positions up to the limit, so the
  // limit does not cut the reserve short.
  const std::int32_t budget = std::min({kGenerationReserve, kv.n_ctx - t_prompt, limit - t_prompt});

  // Steps on one graph for the whole decode.
  GraphContext sctx(kStepCtxMib);
  // Built over the full cache length so that its shape stays the same for every token and one
  // allocation serves all steps.
  const GraniteStepGraph sg = step(sctx.ctx, m.weights, h, kv, kv.n_ctx, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "granite run: decode step graph allocation failed \xE2\x80\x94 out of memory.");
  }
  causal_lm::GreedyConfig config;
  config.start_position = t_prompt;
  config.n_kv = kv.n_ctx;
  config.eos_id = h.eos_id;
  // The list also receives the token after the last step; it is the end token or is dropped.
  config.budget = budget + 1;
  config.abort_each_step = false;
  config.compute_failed = "granite run: step compute failed (%d)";
  const causal_lm::StepGraphIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  if (transcribe_status status = causal_lm::greedy_decode(*this, sched, io, config, kv, tokens, nullptr);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // The last entry is either the end token or the extra one past the budget, and is removed in
  // both cases. With a budget of 256 the list may reach 257 entries, and a cut output keeps 256.
  // The list is never empty here, as it starts with the prefill's token; if that is already the
  // end token, the text is empty.
  const bool cut = tokens.back() != h.eos_id;
  tokens.pop_back();
  if (cut) {
    truncated = true;
    transcribe_log(
        TRANSCRIBE_LOG_WARNING,
        "granite run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
        "end-of-stream; the transcript may be incomplete.",
        static_cast<int>(tokens.size()));
  }
  // A truncated run still stores its partial text as a valid result; the caller learns of the cut
  // from the truncated flag and the returned status.
  valid = true;
  fill_result(m, tokens, duration_ms(m, n_samples), params.timestamps == TRANSCRIBE_TIMESTAMPS_WORD, text, words,
              segments, timestamp_kind);
  return cut ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
