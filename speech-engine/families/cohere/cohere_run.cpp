// The single run: log-mel features, the encoder pass, the cross keys and values, the prompt pass
// and greedy decoding, token by token on CPU-like back ends or over one reused window graph on
// GPU back ends.
#include "speech-engine/families/cohere/cohere_run.h"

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

constexpr std::size_t kMiB = 1024u * 1024u;
constexpr const char* kOom = " \xE2\x80\x94 out of memory.";

struct DecodeState {
  std::vector<std::int32_t> output;
  std::int32_t current = 0;
  std::int32_t n_past = 0;
  std::int32_t budget = 0;
  std::int64_t start_us = 0;
};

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

// Logs the failure, keeps the text decoded so far and answers the status.
transcribe_status stop(CohereSession& s, const DecodeState& d, transcribe_status status, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
transcribe_status stop(CohereSession& s, const DecodeState& d, transcribe_status status, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  assemble_result(s, d);
  return status;
}

void log_truncation(const DecodeState& d) {
  transcribe_log(TRANSCRIBE_LOG_WARNING,
                 "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
                 "end-of-stream; transcript may be incomplete.",
                 static_cast<int>(d.output.size()));
}

void take(DecodeState& d, std::int32_t token, std::int32_t eos) {
  d.current = token;
  if (token != eos) d.output.push_back(token);
}

bool cpu_like(std::int32_t kind) {
  return kind == TRANSCRIBE_BACKEND_KIND_UNKNOWN || kind == TRANSCRIBE_BACKEND_KIND_CPU ||
         kind == TRANSCRIBE_BACKEND_KIND_ACCEL;
}

std::int32_t read_i32(ggml_tensor* t) {
  std::int32_t value = 0;
  ggml_backend_tensor_get(t, &value, 0, sizeof(value));
  return value;
}

void upload_i32(ggml_tensor* t, std::int32_t value) { ggml_backend_tensor_set(t, &value, 0, sizeof(value)); }

transcribe_status cross_stage(CohereSession& s, std::int32_t t_enc) {
  const CohereModel& m = s.cohere();
  if (!new_compute_ctx(s, 4 * kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for cross_kv failed%s", kOom);
  }
  const CohereDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, t_enc);
  if (g.graph == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_cross_kv_graph failed");
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: cross_kv graph allocation failed%s", kOom);
  }
  ggml_backend_tensor_set(g.encoder_out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: cross_kv compute failed (%d)", static_cast<int>(status));
  }
  s.kv_cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

void dump_prompt_taps(const CohereDecoderGraph& g, std::size_t n_layers) {
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.token_emb, "dec.token_emb"}, {g.pos_emb, "dec.pos_emb"}, {g.embed_norm, "dec.embed_norm"}};
  const char* sources[] = {"decoder.embedding", "decoder.position_embedding", "decoder.embed_norm"};
  for (std::size_t i = 0; i < 3; ++i) {
    if (taps[i].first != nullptr) dump_tensor(taps[i].second, taps[i].first, sources[i]);
  }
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

// The prompt over positions 0 .. P - 1; sets the first token.
transcribe_status prompt_stage(CohereSession& s, const std::array<std::int32_t, 10>& ids, std::int32_t t_enc,
                               DecodeState& d) {
  const CohereModel& m = s.cohere();
  const bool dumping = transcribe_dump_enabled();
  if (!new_compute_ctx(s, 4 * kMiB)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for decoder prompt failed%s", kOom);
  }
  const CohereDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, kPromptLength, 0,
                                                      t_enc, !dumping, s.dec_flash);
  if (g.logits == nullptr || g.graph == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_decoder_graph_kv (prompt) failed");
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder prompt graph allocation failed%s", kOom);
  }
  std::array<std::int32_t, kPromptLength> positions{};
  for (std::int32_t i = 0; i < kPromptLength; ++i) positions[static_cast<std::size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, sizeof(ids));
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, sizeof(positions));
  std::vector<float> mask(static_cast<std::size_t>(kPromptLength * kPromptLength), 0.0f);
  for (std::int32_t r = 0; r < kPromptLength; ++r)
    for (std::int32_t c = r + 1; c < kPromptLength; ++c) mask[static_cast<std::size_t>(r * kPromptLength + c)] = -1e9f;
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: decoder prompt compute failed (%d)", static_cast<int>(status));
  }
  if (dumping) dump_prompt_taps(g, m.tensors.dec_layers.size());
  d.n_past = kPromptLength;
  s.clear_result();
  d.budget = std::min(s.kv_cache.n_ctx - kPromptLength, kMaxNewTokens);
  std::int32_t first = 0;
  if (dumping || g.argmax == nullptr) {
    const std::int64_t vocab = g.logits->ne[0];
    std::vector<float> row(static_cast<std::size_t>(vocab));
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<std::size_t>(kPromptLength - 1) * g.logits->nb[1],
                            row.size() * sizeof(float));
    first = first_argmax(row);
  } else {
    first = read_i32(g.argmax);
  }
  take(d, first, m.hparams.eos_token_id);
  return TRANSCRIBE_OK;
}

// One graph per token; a step that cannot be built or computed ends the run with its status and
// the text so far, so it is never mistaken for a truncation.
transcribe_status per_token_loop(CohereSession& s, std::int32_t t_enc, DecodeState& d) {
  const CohereModel& m = s.cohere();
  const std::int32_t eos = m.hparams.eos_token_id;
  const std::int32_t n_ctx = s.kv_cache.n_ctx;
  if (new_compute_ctx(s, 4 * kMiB)) {
    const CohereDecoderGraph worst =
        build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 1, n_ctx - 1, t_enc, true, s.dec_flash);
    if (worst.graph != nullptr) ggml_backend_sched_reserve(s.sched, worst.graph);
  }
  while (static_cast<std::int32_t>(d.output.size()) < d.budget && d.current != eos) {
    if (s.check_abort()) {
      assemble_result(s, d);
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (d.n_past + 1 > n_ctx) {
      s.truncated = true;
      log_truncation(d);
      return TRANSCRIBE_OK;
    }
    if (!new_compute_ctx(s, 4 * kMiB)) {
      return stop(s, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: ggml_init for decoder step failed%s", kOom);
    }
    const CohereDecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, 1, d.n_past, t_enc, true, s.dec_flash);
    if (g.argmax == nullptr || g.graph == nullptr) {
      return stop(s, d, TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_decoder_graph_kv (step) failed at n_past=%d",
                  d.n_past);
    }
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      return stop(s, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: decoder step graph allocation failed%s", kOom);
    }
    upload_i32(g.token_ids, d.current);
    upload_i32(g.pos_ids, d.n_past);
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
      return stop(s, d, TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: decoder step compute failed (%d, n_past=%d)",
                  static_cast<int>(status), d.n_past);
    }
    ++d.n_past;
    take(d, read_i32(g.argmax), eos);
  }
  return TRANSCRIBE_OK;
}

// One step graph over a window of cache rows, built once; the mask decides which rows a step sees.
transcribe_status windowed_loop(CohereSession& s, std::int32_t t_enc, DecodeState& d) {
  const CohereModel& m = s.cohere();
  const std::int32_t eos = m.hparams.eos_token_id;
  std::int64_t window = 1024;
  while (window < kPromptLength + d.budget) window *= 2;
  const std::int32_t w = static_cast<std::int32_t>(std::min<std::int64_t>(window, s.kv_cache.n_ctx));
  if (!new_compute_ctx(s, 8 * kMiB)) {
    return stop(s, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: new_compute_ctx failed (step)%s", kOom);
  }
  const CohereStepGraph g = build_step_graph(s.compute_ctx, m.tensors, m.hparams, s.kv_cache, w, t_enc, s.dec_flash);
  if (g.graph == nullptr || g.argmax == nullptr) {
    return stop(s, d, TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: build_step_graph failed");
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return stop(s, d, TRANSCRIBE_ERR_OUT_OF_MEMORY, "cohere run: step graph allocation failed%s", kOom);
  }
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(static_cast<std::size_t>(w), hidden);
  std::fill(mask.begin(), mask.begin() + std::min(kPromptLength, w), visible);
  while (static_cast<std::int32_t>(d.output.size()) < d.budget && d.current != eos) {
    if (s.check_abort()) {
      assemble_result(s, d);
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (d.n_past + 1 > w) {
      s.truncated = true;
      log_truncation(d);
      return TRANSCRIBE_OK;
    }
    upload_i32(g.token_id, d.current);
    upload_i32(g.pos_id, d.n_past);
    const std::int64_t row = d.n_past;
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
    mask[static_cast<std::size_t>(d.n_past)] = visible;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
      return stop(s, d, TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: step compute failed (%d, n_past=%d)",
                  static_cast<int>(status), d.n_past);
    }
    ++d.n_past;
    take(d, read_i32(g.argmax), eos);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

std::string decode_text(const CohereModel& model, const std::vector<std::int32_t>& ids) {
  std::string text = model.tokenizer_.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

std::int32_t cache_type(std::int32_t precision) { return precision == 1 ? kKvTypeF32 : kKvTypeF16; }

std::int32_t first_argmax(const std::vector<float>& values) {
  if (values.size() < 2) return 0;
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[best]) best = i;
  }
  return static_cast<std::int32_t>(best);
}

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
  const std::int32_t t_enc = static_cast<std::int32_t>(enc_out->ne[1]);
  std::array<std::int32_t, kPromptLength> ids{};
  std::string missing;
  if (!prompt_ids(m.tokenizer_, prompt_texts(params.language), ids, missing)) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'", missing.c_str());
  }
  // The prompt alone fills ten rows: a smaller cache would be written past its end.
  const std::int32_t positions = single_cache_positions(n_ctx, h.max_seq_len);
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
  d.start_us = ggml_time_us();
  if (transcribe_status status = cross_stage(*this, t_enc); status != TRANSCRIBE_OK) {
    return status;
  }
  if (transcribe_status status = prompt_stage(*this, ids, t_enc, d); status != TRANSCRIBE_OK) {
    return status;
  }
  kv_cache.n_past = d.n_past;
  const transcribe_status loop =
      cpu_like(m.backends.primary_kind) ? per_token_loop(*this, t_enc, d) : windowed_loop(*this, t_enc, d);
  kv_cache.n_past = d.n_past;
  if (loop != TRANSCRIBE_OK) {
    return loop;
  }
  if (!truncated && d.current != h.eos_token_id) {
    truncated = true;
    log_truncation(d);
  }
  assemble_result(*this, d);
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::cohere
