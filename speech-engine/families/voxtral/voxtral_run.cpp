// One utterance: log-mel features over the silence-padded windows, the encoder and projector per
// window, the instruction prompt with the audio spliced in, the prefill, the greedy steps and the
// result.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/voxtral/voxtral_decoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_encoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_inputs.h"
#include "speech-engine/families/voxtral/voxtral_model.h"
#include "speech-engine/families/voxtral/voxtral_prompt.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <string>

namespace transcribe::voxtral {
namespace {

// Metadata room of each graph's context.
constexpr std::size_t kEncoderCtxMib = 32;
constexpr std::size_t kPrefillCtxMib = 64;
constexpr std::size_t kStepCtxMib = 16;
// The step whose logits a dump keeps.
constexpr std::int32_t kDumpedStep = 8;

// Must run after the graph has been computed and before the scheduler is reset, because the values
// are read from the graph's own tensors. Layer outputs are named by index, so layer 0 becomes
// "enc.block.0.out".
void dump_encoder(const VoxtralEncoderGraph& g) {
  for (std::size_t i = 0; i < g.layer_outputs.size(); ++i) {
    dump_tensor(("enc.block." + std::to_string(i) + ".out").c_str(), g.layer_outputs[i], "enc.block");
  }
  dump_tensor("enc.out", g.enc_out, "enc");
  dump_tensor("proj.out", g.proj_dump, "proj");
}

// Each tap pairs a tensor with its stage label, while the dump's name is the name the tensor was
// given in the graph. A tap the graph did not build is null and is skipped before its name is
// asked for.
void dump_decoder(const VoxtralDecoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.token_emb, "dec.token_emb"},   {g.audio_injected, "dec.audio_injected"},
      {g.block0, "dec.block.0"},        {g.block_mid, "dec.block.mid"},
      {g.block_last, "dec.block.last"}, {g.out_before_head, "dec.out_before_head"},
      {g.logits, "dec.logits_raw"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

}  // namespace

// Control goes one way: features, encoder windows, prompt, prefill, steps, result. One scheduler
// and one graph context serve the three kinds of graph in turn, so whatever a graph produced has
// to be copied out before the next one is built. The text, the segments and the valid flag are
// written here only after decoding has succeeded, and an early return skips them.
transcribe_status VoxtralSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  // The order of the tests matters: voxtral() is reached only once model is known to be set.
  if (pcm == nullptr || n_samples < 1 || model == nullptr || voxtral().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  transcribe_dump_init();
  const VoxtralModel& m = voxtral();
  const VoxtralHParams& h = m.hparams;
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");

  // Front end over whole windows, the last padded with silence.
  const WindowGeometry geometry = window_geometry(h);
  // The count has to round up, since the copy below fits only if the windows cover n_samples. With
  // a chunk of 480000 samples, for example, 500000 samples need 2 windows, and the last 460000 of
  // the 960000 values stay zero.
  const std::int32_t windows = window_count(n_samples, geometry.chunk_samples);
  const auto window_frames = static_cast<std::int32_t>(geometry.frames);
  std::vector<float> padded(static_cast<std::size_t>(windows) * static_cast<std::size_t>(geometry.chunk_samples), 0.0f);
  std::copy_n(pcm, n_samples, padded.begin());
  std::int64_t start = ggml_time_us();
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  if (const int status = m.frontend->compute(padded.data(), padded.size(), mel, bins, frames, n_threads); status != 0) {
    return fail(static_cast<transcribe_status>(status), "voxtral run: MelFrontend::compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(status)));
  }
  frontend_us = ggml_time_us() - start;
  // The window buffer is sized from the bins the front end reports, but the encoder graph is built
  // from the hyperparameters. The two must agree before the buffer is uploaded.
  if (bins != h.enc_num_mel_bins) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: mel bins %d != %d", bins, h.enc_num_mel_bins);
  }
  // The product is taken in 64 bits so that a long clip cannot overflow it. Surplus frames are
  // accepted; too few would leave the last window without its data.
  if (std::int64_t{frames} < std::int64_t{windows} * window_frames) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: mel frames %d < %d*%d", frames, windows, window_frames);
  }
  if (transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {bins, frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<std::int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
  }

  // Encoder and projector, one window at a time.
  const std::size_t width = static_cast<std::size_t>(h.dec_hidden_size);
  const std::size_t per_window = static_cast<std::size_t>(geometry.tokens) * width;
  const std::int32_t n_audio = windows * geometry.tokens;
  // Projected audio lies window after window, with dec_hidden_size floats for each token. If a
  // window gives 375 tokens, two windows make n_audio 750, and window 1 starts at float 375 *
  // width.
  audio.assign(static_cast<std::size_t>(n_audio) * width, 0.0f);
  if (!ensure_sched(*this)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: ggml_backend_sched_new failed");
  start = ggml_time_us();
  std::vector<float> window_mel(static_cast<std::size_t>(window_frames) * static_cast<std::size_t>(bins));
  for (std::int32_t k = 0; k < windows; ++k) {
    // Checked before each window, so an abort during a long clip takes effect once the window in
    // progress is done.
    if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
    // Each window gets a fresh context and a newly built graph. The tensors of the window before
    // must not be used after this point, which is why eg lives inside the loop.
    if (transcribe_reset_graph_ctx(this, kEncoderCtxMib) != TRANSCRIBE_OK) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
    }
    const VoxtralEncoderGraph eg = encoder(graph_ctx, m.weights, h, window_frames, enc_flash);
    if (eg.graph == nullptr || eg.proj_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Drops the allocation of the previous graph so that this one can be allocated on the same
    // scheduler.
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, eg.graph)) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    }
    pack_window(mel, bins, frames, k, window_frames, window_mel.data());
    // The upload has to follow the allocation, as the input tensor has no buffer to write to until
    // then.
    ggml_backend_tensor_set(eg.mel_in, window_mel.data(), 0, window_mel.size() * sizeof(float));
    transcribe_set_n_threads(sched, n_threads);
    if (const ggml_status status = ggml_backend_sched_graph_compute(sched, eg.graph); status != GGML_STATUS_SUCCESS) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: encoder compute failed (%d)", static_cast<int>(status));
    }
    // One window is enough for a dump, and a second would repeat the same tensor names.
    if (k == 0 && transcribe_dump_enabled()) dump_encoder(eg);
    // Copied to host memory now because the next reset hands the graph's buffers to another graph.
    // Window k fills its own slice, so the slices never overlap.
    ggml_backend_tensor_get(eg.proj_out, audio.data() + static_cast<std::size_t>(k) * per_window, 0,
                            per_window * sizeof(float));
  }
  encode_us = ggml_time_us() - start;

  // Prompt, limits and cache.
  causal_lm::AudioPrompt prompt;
  if (transcribe_status status = build_prompt(m, params, n_audio, prompt); status != TRANSCRIBE_OK) return status;
  const auto t_prompt = static_cast<std::int32_t>(prompt.tokens.size());
  const std::int32_t context = causal_lm::context_limit(h.max_position_embeddings, n_ctx);
  // The prompt must leave the whole generation reserve free, or the run stops before any cache is
  // allocated. The message splits the prompt into audio and the rest: with t_prompt 760 and
  // n_audio 750 it reports 750 audio tokens and 10 prompt tokens.
  if (std::int64_t{context} < std::int64_t{t_prompt} + kGenerationReserve) {
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token context "
                "(need %d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                n_audio, t_prompt - n_audio, context, t_prompt + kGenerationReserve);
  }
  const std::int32_t budget = causal_lm::generation_budget(kGenerationReserve, n_audio, context, t_prompt);
  const std::int32_t kv_len = causal_lm::cache_length(t_prompt + budget, kKvFloor, context);
  // The cache belongs to the session and is sized for the prompt plus the budget, so prefill and
  // steps share it without growing it in between.
  if (!causal_lm::kv_prepare(kv, m.primary_backend, kv_len, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                             kv_type_for(precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run: KV cache allocation failed (grow to n_ctx=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                kv_len);
  }

  // Prefill.
  const std::int64_t decode_start = ggml_time_us();
  // Read once, so that the flag the prefill graph is built with and the decision to dump its taps
  // cannot differ.
  const bool dumping = transcribe_dump_enabled();
  if (transcribe_reset_graph_ctx(this, kPrefillCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (prefill) failed \xE2\x80\x94 out of memory.");
  }
  const VoxtralDecoderGraph dg = decoder(graph_ctx, m.weights, h, kv, t_prompt, n_audio, prompt.prefix_len,
                                         prompt.suffix_len, dec_flash, !dumping);
  if (dg.graph == nullptr || dg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, dg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run: prefill graph allocation failed \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  }
  set_prefill_inputs(dg, prompt.tokens, audio);
  transcribe_set_n_threads(sched, n_threads);
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, dg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "voxtral run: prefill compute failed (%d)", static_cast<int>(status));
  }
  // The prefill has filled the first t_prompt cache cells. The counters must say so before the
  // steps start, as they continue from there.
  kv.counters = {t_prompt, t_prompt};
  if (dumping) dump_decoder(dg);
  std::vector<float> logits(static_cast<std::size_t>(h.vocab_size));
  ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already yields the first generated token, so the step loop starts from a list of
  // one. That token may itself be the end token.
  std::vector<std::int32_t> generated{causal_lm::host_argmax(logits.data(), h.vocab_size)};

  // Steps on one graph built for the whole decode.
  const std::int32_t n_kv = std::min(kv.n_ctx, causal_lm::power_of_two_cover(t_prompt + budget, kKvFloor));
  // From here on the prefill graph's tensors are gone; its logits were copied out above.
  if (transcribe_reset_graph_ctx(this, kStepCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (step) failed \xE2\x80\x94 out of memory.");
  }
  const VoxtralStepGraph sg = step(graph_ctx, m.weights, h, kv, n_kv, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral run: step graph allocation failed \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  }
  causal_lm::GreedyConfig config;
  // The prompt occupies positions 0 to t_prompt - 1, so the first generated token is fed at
  // t_prompt.
  config.start_position = t_prompt;
  config.n_kv = n_kv;
  config.eos_id = h.eos_id;
  config.budget = budget;
  config.abort_each_step = true;
  config.compute_failed = "voxtral run: step compute failed (%d)";
  if (dumping) {
    config.after_step = [&](std::int32_t position) {
      // Positions count from t_prompt, so step 8 sits at t_prompt + 7: with a prompt of 760 tokens
      // that is position 767. A decode that ends sooner writes no such dump.
      if (position == t_prompt + kDumpedStep - 1) dump_tensor("dec.logits_raw.gen8", sg.logits, "dec.step");
    };
  }
  const causal_lm::StepGraphIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  if (transcribe_status status = causal_lm::greedy_decode(*this, sched, io, config, kv, generated, nullptr);
      status != TRANSCRIBE_OK) {
    return status;
  }
  decode_us = ggml_time_us() - decode_start;
  // Has to come before result_record, which takes the token list by move and drops the end token
  // this check looks for.
  causal_lm::note_truncation(*this, generated, h.eos_id,
                             "voxtral run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
                             "budget before end-of-stream; the transcript may be incomplete.");

  // Takes the caller's sample count and not the padded length, so the segment ends with the clip
  // and not with the added silence.
  transcribe::transcribe_batch_record record = result_record(m, std::move(generated), n_samples);
  text = std::move(record.text);
  segments = std::move(record.segments);
  timestamp_kind = 0;
  valid = true;
  // A truncated run still stores its text and segments and sets valid; the status alone tells the
  // caller that the transcript may be incomplete.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
