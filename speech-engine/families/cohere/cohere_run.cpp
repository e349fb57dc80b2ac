// The single run: log-mel features, the encoder pass, the cross keys and values, the prompt pass
// and greedy decoding, token by token on CPU-like back ends or over one reused window graph on
// GPU back ends.
#include "speech-engine/families/cohere/cohere_run.h"

#include "speech-engine/blocks/encdec/decoder_passes.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/cohere/cohere_decoder.h"
#include "speech-engine/families/cohere/cohere_encoder.h"
#include "speech-engine/families/cohere/cohere_prompt.h"

#include "ggml-backend.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace transcribe::cohere {
namespace {

// The compute context of one utterance's graphs.
constexpr std::size_t kRunContextBytes = std::size_t{4} << 20;
// Passed as a string argument to messages that end in %s, so the same ending serves more than one
// stage.
constexpr const char* kOom = " \xE2\x80\x94 out of memory.";

using encdec::DecodeState;

// These are printf formats for the shared decoding passes, so the conversions in an entry must
// match the arguments supplied there. step_compute, for example, takes the compute status and then
// the position.
constexpr encdec::DecoderPassMessages kMessages{
    .prompt_context = "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.",
    .prompt_build = "cohere run: build_decoder_graph_kv (prompt) failed",
    .prompt_alloc = "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory.",
    .prompt_compute = "cohere run: decoder prompt compute failed (%d)",
    .step_context = "cohere run: ggml_init for decoder step failed \xE2\x80\x94 out of memory.",
    .step_build = "cohere run: build_decoder_graph_kv (step) failed at n_past=%d",
    .step_alloc = "cohere run: decoder step graph allocation failed \xE2\x80\x94 out of memory.",
    .step_compute = "cohere run: decoder step compute failed (%d, n_past=%d)",
    .cache_full = nullptr,
    .window_context = "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.",
    .window_build = "cohere run: build_step_graph failed",
    .window_alloc = "cohere run: step graph allocation failed \xE2\x80\x94 out of memory.",
    .window_compute = "cohere run: step compute failed (%d, n_past=%d)",
    .window_full = nullptr,
};

// Turns the decoded ids into the session's result. With no output only the decode time is stored
// and the result is not marked valid. The segment is appended, so a second call without clearing
// the result would list the text twice.
void assemble_result(CohereSession& s, const DecodeState& d) {
  s.decode_us = ggml_time_us() - d.start_us;
  if (d.output.empty()) return;
  s.text = decode_text(s.cohere(), d.output);
  transcribe::transcribe_segment segment;
  segment.text = s.text;
  s.segments.push_back(std::move(segment));
  s.timestamp_kind = 0;
  s.valid = true;
}

void log_truncation(const DecodeState& d) {
  transcribe_log(TRANSCRIBE_LOG_WARNING,
                 "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
                 "end-of-stream; transcript may be incomplete.",
                 static_cast<int>(d.output.size()));
}

// Projects the encoder output into the cross-attention keys and values that later decoder passes
// read from the cache. It works from the host copy in enc_host, because new_compute_ctx discards
// the encoder's graph context and clears enc_out. The scheduler must already exist, as it is not
// created here.
transcribe_status cross_stage(CohereSession& s, std::int32_t t_enc) {
  const CohereModel& m = s.cohere();
  if (!new_compute_ctx(s, kRunContextBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed%s", kOom);
  }
  const CohereDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, t_enc);
  if (g.graph == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_cross_kv_graph failed");
  }
  // Drops the previous graph's allocation, which belongs to a context that has just been freed.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed%s", kOom);
  }
  // The input tensor has no memory until the graph is allocated, so the copy cannot move above
  // that step.
  ggml_backend_tensor_set(g.encoder_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: cross_kv compute failed (%d)", static_cast<int>(status));
  }
  // Set only once the compute has succeeded, so a failed pass does not mark its rows as usable.
  s.kv_cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Writes the intermediate tensors of the prompt pass for comparison. A tap that the graph did not
// set is null and is skipped.
void dump_prompt_taps(const CohereDecoderGraph& g, std::size_t n_layers) {
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.token_emb, "dec.token_emb"}, {g.pos_emb, "dec.pos_emb"}, {g.embed_norm, "dec.embed_norm"}};
  const char* sources[] = {"decoder.embedding", "decoder.position_embedding", "decoder.embed_norm"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (taps[i].first != nullptr) dump_tensor(taps[i].second, taps[i].first, sources[i]);
  }
  // Bounded by the tap array as well as the layer count, so a deeper decoder has just its first
  // kDecoderTapSlots blocks dumped.
  for (std::size_t l = 0; l < n_layers && l < kDecoderTapSlots; ++l) {
    if (g.block_out[l] == nullptr) continue;
    char name[64];
    char source[64];
    std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
    std::snprintf(source, sizeof(source), "decoder.block%zu.out", l);
    dump_tensor(name, g.block_out[l], source);
  }
  if (g.out_before_head != nullptr) dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
  if (g.logits_raw != nullptr) dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
}

}  // namespace

std::string decode_text(const CohereModel& model, const std::vector<std::int32_t>& ids) {
  std::string text = model.tokenizer_.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

std::int32_t cache_type(std::int32_t precision) { return precision == 1 ? kKvTypeF32 : kKvTypeF16; }

std::int32_t first_argmax(const std::vector<float>& values) { return encdec::first_argmax(values); }

// Gathers what the shared passes need from the session. The scheduler pointer is copied, so it
// must exist before this call, while the context is passed by address because new_context replaces
// it between graphs. The lambdas hold references to the session and model, so the record must not
// outlive them.
encdec::DecoderRun decoder_run(CohereSession& s) {
  const CohereModel& m = s.cohere();
  encdec::DecoderRun run;
  run.session = &s;
  run.sched = s.sched;
  run.new_context = [&s](std::size_t bytes) { return new_compute_ctx(s, bytes); };
  run.context = &s.compute_ctx;
  run.weights = decoder_weights(m.tensors);
  run.spec = decoder_spec(m.hparams);
  run.cache = &s.kv_cache;
  run.end_token = m.hparams.eos_token_id;
  run.max_new_tokens = kMaxNewTokens;
  run.flash = s.dec_flash;
  run.messages = &kMessages;
  run.finish = [&s](const DecodeState& d) { assemble_result(s, d); };
  run.dump_prompt = [&m](const CohereDecoderGraph& g) { dump_prompt_taps(g, m.tensors.dec_layers.size()); };
  return run;
}

// Runs one utterance from samples to text. The result and the truncated flag are not cleared here,
// so the caller has to do that first, as run_batch_serial does. Later stages depend on earlier
// ones through the session: encoding fills enc_out and enc_host, the cross stage fills the cache,
// and the prompt pass and loop then extend it.
transcribe_status CohereSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  const CohereModel& m = cohere();
  const CohereHParams& h = m.hparams;
  if (pcm == nullptr || n_samples <= 0 || m.backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  transcribe_dump_init();
  if (!m.frontend) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: model has no MelFrontend (load skipped?)");
  }
  std::int64_t start = ggml_time_us();
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  if (const int status = m.frontend->compute(pcm, static_cast<std::uint64_t>(n_samples), mel, n_mels, n_frames, 0);
      status != 0) {
    return fail(static_cast<transcribe_status>(status), "cohere run: MelFrontend::compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(status)));
  }
  frontend_us = ggml_time_us() - start;
  // The length is checked on the expected frame count before the encoder runs, so audio that is
  // too long costs only its features. Zero means no limit.
  if (h.pos_emb_max_len > 0) {
    const std::int32_t frames = encoder_frames(n_frames, h.subsampling_factor);
    if (frames > h.pos_emb_max_len) {
      return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                  "cohere run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
                  "max). See transcribe_capabilities.max_audio_ms.",
                  frames, h.pos_emb_max_len, static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
    }
  }
  if (transcribe_status status = encode_session(*this, n_frames); status != TRANSCRIBE_OK) {
    return status;
  }
  // Read here because the cross stage clears enc_out. Dimension 1 is the number of encoder frames,
  // which sets the width of the cross cache.
  const std::int32_t t_enc = static_cast<std::int32_t>(enc_out->ne[1]);
  // prompt_ids takes an array of exactly ten, so this compiles only while kPromptLength is ten.
  std::array<std::int32_t, kPromptLength> ids{};
  std::string missing;
  if (!prompt_ids(m.tokenizer_, prompt_texts(params.language), ids, missing)) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", missing.c_str());
  }
  // The prompt alone fills ten rows: a smaller cache would be written past its end.
  const std::int32_t positions = single_cache_positions(n_ctx, h.max_seq_len);
  // For example, a session n_ctx of 8 gives 8 positions and is refused, while 0 falls back to the
  // model's maximum.
  if (positions < kPromptLength) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "cohere run: n_ctx %d leaves no room for the %d-token prompt; raise transcribe_session_params.n_ctx",
                positions, kPromptLength);
  }
  if (kv_cache.allocated() && kv_cache.T_enc != t_enc) {
    kv_cache_free(kv_cache);
  }
  if (kv_cache.allocated()) {
    kv_cache.n_past = 0;
    kv_cache.cross_ready = false;
  } else if (!kv_cache_init(kv_cache, m.primary_backend, positions, t_enc, h.hidden, h.dec_layers,
                            cache_type(precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  }
  DecodeState d;
  // The clock starts before the cross stage, so the decode time covers the cross keys and values,
  // the prompt and the token loop.
  d.start_us = ggml_time_us();
  if (transcribe_status status = cross_stage(*this, t_enc); status != TRANSCRIBE_OK) {
    return status;
  }
  encdec::DecoderRun decoder = decoder_run(*this);
  if (transcribe_status status = encdec::prompt_pass(decoder, ids, t_enc, d); status != TRANSCRIBE_OK) {
    return status;
  }
  // The passes count positions in d, and the cache takes the count over after the prompt and again
  // after the loop. The second copy comes before the error check, so the cache's position is also
  // updated when the loop fails.
  kv_cache.n_past = d.n_past;
  const transcribe_status loop = encdec::decodes_per_token(m.backends.primary_kind)
                                     ? encdec::per_token_loop(decoder, t_enc, d)
                                     : encdec::windowed_loop(decoder, kPromptLength, t_enc, d);
  kv_cache.n_past = d.n_past;
  if (loop != TRANSCRIBE_OK) {
    return loop;
  }
  // A last token other than end-of-stream means that decoding stopped at a limit. If the flag is
  // already set, the warning is not logged here again.
  if (!truncated && d.current != h.eos_token_id) {
    truncated = true;
    log_truncation(d);
  }
  assemble_result(*this, d);
  // A truncated run returns an error code but still leaves its partial text in the session, and
  // callers such as run_batch_serial keep that text.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
