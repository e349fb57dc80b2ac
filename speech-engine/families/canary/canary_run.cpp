// The single run: log-mel features, the encoder pass, the languages and the prompt, the cross
// keys and values, the prompt pass and greedy decoding, token by token on CPU-like back ends or
// over one reused window graph on GPU back ends.
#include "speech-engine/families/canary/canary_run.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/canary/canary_decoder.h"
#include "speech-engine/families/canary/canary_encoder.h"
#include "speech-engine/families/canary/canary_prompt.h"

#include "ggml-backend.h"

#include <cstdio>

namespace transcribe::canary {
namespace {

constexpr std::size_t kCrossContextBytes = 4u * 1024u * 1024u;

using encdec::DecodeState;

// The shared decoder passes use these as printf formats, so the number, order and type of the
// placeholders must stay in step with the arguments given there. Designated initializers must also
// follow the declaration order of the struct's fields.
constexpr encdec::DecoderPassMessages kMessages{
    .prompt_context = "canary run: decoder-prompt compute context allocation failed \xE2\x80\x94 out of memory.",
    .prompt_build = "canary run: build_decoder_graph_kv (prompt) failed",
    .prompt_alloc = "canary run: decoder-prompt graph allocation failed \xE2\x80\x94 out of memory.",
    .prompt_compute = "canary run: decoder prompt compute failed (%d)",
    .step_context = "canary run: decoder step compute context allocation failed \xE2\x80\x94 out of memory.",
    .step_build = "canary run: build_decoder_graph_kv (step) failed at n_past=%d",
    .step_alloc = "canary run: decoder step graph allocation failed \xE2\x80\x94 out of memory.",
    .step_compute = "canary run: decoder step compute failed (%d, n_past=%d)",
    .cache_full = "canary run: KV cache full at n_past=%d",
    .window_context = "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.",
    .window_build = "canary run: build_step_graph failed",
    .window_alloc = "canary run: step graph allocation failed \xE2\x80\x94 out of memory.",
    .window_compute = "canary run: step compute failed (%d, n_past=%d)",
    .window_full = "canary run: hit max_n_kv=%d at n_past=%d",
};

// Layer 0, the middle layer and the last (those below the tap limit).
void dump_prompt_taps(const encdec::DecoderGraph& g, std::int32_t n_layers) {
  // Eight layers give 0, 4 and 7. A small model repeats itself: two layers give 0, 1 and 1, so
  // layer 1 is dumped twice under the same name.
  const std::int32_t layers[] = {0, n_layers / 2, n_layers - 1};
  for (const std::int32_t l : layers) {
    if (l < 0 || static_cast<std::size_t>(l) >= encdec::kDecoderTapSlots) continue;
    const std::size_t i = static_cast<std::size_t>(l);
    const std::pair<ggml_tensor*, const char*> taps[] = {
        {g.self_attn_out[i], "self_attn"}, {g.cross_attn_out[i], "cross_attn"}, {g.ffn_out[i], "ffn"}};
    for (const auto& [tensor, what] : taps) {
      // A tap that the graph did not fill is null and is skipped.
      if (tensor == nullptr) continue;
      char name[64];
      char stage[64];
      std::snprintf(name, sizeof(name), "dec.layer.%d.%s.out", l, what);
      std::snprintf(stage, sizeof(stage), "decoder.layer%d.%s", l, what);
      dump_tensor(name, tensor, stage);
    }
  }
}

// Runs the graph that fills the cache's cross keys and values from the encoder output, so that the
// decoder passes can reuse them for each token. The cache must be allocated for t_enc frames, and
// s.enc_host must already hold the encoder output.
transcribe_status cross_stage(CanarySession& s, std::int32_t t_enc) {
  const CanaryModel& m = s.canary();
  if (!new_compute_ctx(s, kCrossContextBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const encdec::DecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, t_enc);
  if (g.graph == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: build_cross_kv_graph failed");
  }
  // The scheduler still holds the allocation of the graph that ran before, so it is reset before
  // this one is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run: cross-KV graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The input can be written only now: before the allocation the tensor has no backend memory
  // behind it.
  ggml_backend_tensor_set(g.encoder_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: cross_kv compute failed (%d)", static_cast<int>(status));
  }
  // Set after the compute has succeeded, so an early return leaves the cache marked as not ready.
  s.kv_cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

// A cache built for this utterance's length is reused (positions reset, contents kept);
// another is released and rebuilt.
transcribe_status prepare_cache(CanarySession& s, std::int32_t positions, std::int32_t t_enc) {
  const CanaryModel& m = s.canary();
  const CanaryHParams& h = m.hparams;
  // A batch run leaves a cache with n_batch above 1, which a single run cannot use. The capacity
  // is not compared here; run() frees a cache of another n_ctx before calling.
  if (s.kv_cache.allocated() && (s.kv_cache.T_enc != t_enc || s.kv_cache.n_batch != 1)) {
    kv_cache_free(s.kv_cache);
  }
  if (s.kv_cache.allocated()) {
    s.kv_cache.n_past = 0;
    // Equal length does not mean equal audio: the old cross keys and values belong to the previous
    // utterance until cross_stage overwrites them.
    s.kv_cache.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  if (!kv_cache_init(s.kv_cache, m.primary_backend, positions, t_enc, h.dec_d_model, h.dec_layers,
                     cache_type(s.precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) \xE2\x80\x94 out "
                "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                positions, t_enc, h.dec_d_model, h.dec_layers);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Control tokens are filtered out as ids, before decoding, so their spelling never enters the text
// and needs no removal from the string.
std::string result_text(const CanaryModel& model, const std::vector<std::int32_t>& ids, bool keep_special) {
  std::vector<std::int32_t> kept;
  kept.reserve(ids.size());
  for (const std::int32_t id : ids) {
    if (keep_special || !model.tokenizer_.is_control_token(id)) kept.push_back(id);
  }
  std::string text = model.tokenizer_.decode(kept.data(), static_cast<std::int32_t>(kept.size()));
  // Just one space goes: " hello" becomes "hello", while two leading spaces leave one.
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// Serves both as the finish callback of the decoder passes and as the last step of run(). It
// appends its segment, so the session's segments must be empty when a run starts. The measured
// time begins at d.start_us, which run() sets before the cross pass, so that pass counts as
// decoding.
void finish_result(CanarySession& s, const DecodeState& d, bool keep_special) {
  s.decode_us = ggml_time_us() - d.start_us;
  // Without tokens the decode time is still recorded, but text, segments and valid stay as they
  // were.
  if (d.output.empty()) return;
  s.text = result_text(s.canary(), d.output, keep_special);
  transcribe::transcribe_segment segment;
  segment.text = s.text;
  s.segments.push_back(std::move(segment));
  s.timestamp_kind = 0;
  s.valid = true;
}

// The scheduler pointer and the flash flag are copied now, while the compute context and the cache
// are passed by address. Replacing s.sched after this call would leave the record with the old
// pointer; a new compute context is picked up through the address. The callbacks refer to the
// session, so the record must not outlive it.
encdec::DecoderRun decoder_run(CanarySession& s, bool keep_special) {
  const CanaryModel& m = s.canary();
  encdec::DecoderRun run;
  run.session = &s;
  run.sched = s.sched;
  run.new_context = [&s](std::size_t bytes) { return new_compute_ctx(s, bytes); };
  run.context = &s.compute_ctx;
  run.weights = decoder_weights(m.tensors);
  run.spec = decoder_spec(m.hparams);
  run.cache = &s.kv_cache;
  run.end_token = m.hparams.eos_id;
  run.max_new_tokens = kMaxNewTokens;
  run.flash = s.dec_flash;
  run.messages = &kMessages;
  // keep_special is captured by value, since the parameter is gone by the time a pass calls
  // finish.
  run.finish = [&s, keep_special](const DecodeState& d) { finish_result(s, d, keep_special); };
  run.dump_prompt = [&m](const encdec::DecoderGraph& g) { dump_prompt_taps(g, m.hparams.dec_layers); };
  return run;
}

// Each stage feeds the next: features, encoder, prompt, cache, cross pass, prompt pass, then the
// token loop. The first failing stage returns its status. The function sets truncated but never
// clears it, so the caller must reset it before each run, or an earlier truncation would be
// reported again.
transcribe_status CanarySession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  if (model == nullptr || pcm == nullptr || n_samples < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const CanaryModel& m = canary();
  const CanaryHParams& h = m.hparams;
  if (m.backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  transcribe_dump_init();
  if (!m.frontend) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: model has no MelFrontend");
  }
  const std::int64_t start = ggml_time_us();
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  if (const int status = m.frontend->compute(pcm, static_cast<std::uint64_t>(n_samples), mel, n_mels, n_frames, 0);
      status != 0) {
    return fail(static_cast<transcribe_status>(status), "canary run: MelFrontend::compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(status)));
  }
  frontend_us = ggml_time_us() - start;
  // The length is checked before the encoder runs, because the model has positions for
  // pos_emb_max_len frames only. A value of zero or less turns the check off.
  if (h.pos_emb_max_len > 0) {
    const std::int32_t frames = encoder_frames(n_frames, h.subsampling_factor);
    if (frames > h.pos_emb_max_len) {
      return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                  "canary run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
                  "max). See transcribe_capabilities.max_audio_ms.",
                  frames, h.pos_emb_max_len, static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
    }
  }
  if (transcribe_status status = encode_session(*this, n_frames); status != TRANSCRIBE_OK) {
    return status;
  }
  // The encoder output has one row per frame, so ne[1] is the frame count that sizes the cross
  // cache and the later graphs.
  const std::int32_t t_enc = static_cast<std::int32_t>(enc_out->ne[1]);
  const RunRequest request = run_request(h, &params);
  if (transcribe_status status = check_request(h, request, true); status != TRANSCRIBE_OK) {
    return status;
  }
  const std::vector<std::int32_t> prompt = build_prompt(m, request);
  if (prompt.empty()) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                h.prompt_format.c_str());
  }
  const std::int32_t prompt_len = static_cast<std::int32_t>(prompt.size());
  // The prompt alone fills prompt_len rows: a smaller cache would be written past its end.
  const std::int32_t positions = encdec::single_cache_positions(n_ctx, h.max_position > 0 ? h.max_position : 1024);
  if (positions < prompt_len) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "canary run: n_ctx %d leaves no room for the %d-token prompt; raise transcribe_session_params.n_ctx",
                positions, prompt_len);
  }
  // prepare_cache compares length and batch size but not capacity, so a cache built under another
  // n_ctx has to go here, or it would be reused with the wrong number of rows.
  if (kv_cache.allocated() && kv_cache.n_ctx != positions) {
    kv_cache_free(kv_cache);
  }
  if (transcribe_status status = prepare_cache(*this, positions, t_enc); status != TRANSCRIBE_OK) {
    return status;
  }
  const bool keep_special = keeps_special_tokens(&params);
  DecodeState d;
  // Started ahead of the cross pass, so decode_us covers cross pass, prompt pass and loop
  // together.
  d.start_us = ggml_time_us();
  if (transcribe_status status = cross_stage(*this, t_enc); status != TRANSCRIBE_OK) {
    return status;
  }
  encdec::DecoderRun decoder = decoder_run(*this, keep_special);
  if (transcribe_status status = encdec::prompt_pass(decoder, prompt, t_enc, d); status != TRANSCRIBE_OK) {
    return status;
  }
  // The passes count positions in d; the cache's own counter is brought level before the loop
  // starts writing after the prompt.
  kv_cache.n_past = d.n_past;
  const transcribe_status loop = encdec::decodes_per_token(m.backends.primary_kind)
                                     ? encdec::per_token_loop(decoder, t_enc, d)
                                     : encdec::windowed_loop(decoder, prompt_len, t_enc, d);
  // Copied before the status is looked at, so the cache's position agrees with d even when the
  // loop failed.
  kv_cache.n_past = d.n_past;
  if (loop != TRANSCRIBE_OK) {
    return loop;
  }
  // A decode that ended by itself has the end token as its current token. Anything else means that
  // the token budget or the cache rows ran out first.
  if (d.current != h.eos_id) {
    truncated = true;
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / "
                   "decoder context (%d) before end-of-stream; the transcript may be incomplete.",
                   static_cast<int>(d.output.size()), kv_cache.n_ctx);
  }
  // Reached for truncated output too, so the caller gets the partial text together with the
  // truncation status.
  finish_result(*this, d, keep_special);
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
