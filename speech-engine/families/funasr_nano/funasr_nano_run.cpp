// One utterance: stacked fbank features, the SAN-M encoder, the adaptor, the chat prompt with the
// adaptor frames spliced in, the prefill, the greedy steps and the result.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/funasr_nano/funasr_nano_decoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_encoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"
#include "speech-engine/families/funasr_nano/funasr_nano_prompt.h"
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <string>

namespace transcribe::funasr_nano {
namespace {

// Metadata room of each graph's context.
constexpr std::size_t kEncoderCtxMib = 32;
constexpr std::size_t kAdaptorCtxMib = 8;
constexpr std::size_t kPrefillCtxMib = 16;
constexpr std::size_t kStepCtxMib = 8;
// The step (counted from 0) whose logits a dump keeps.
constexpr std::int32_t kDumpedStep = 7;

// Taps are read after the graph has been computed and before the scheduler is reset for the next
// one. A stage the graph did not expose is null and is skipped.
void dump_encoder(const FunAsrNanoEncoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.embed, "encoder.embed.pos_added"},    {g.first_layer, "encoder.encoders0.0"},
      {g.main0, "encoder.encoders.0"},         {g.main_mid, "encoder.encoders.mid"},
      {g.main_last, "encoder.encoders.last"},  {g.after_norm, "encoder.after_norm"},
      {g.tp0, "encoder.tp_encoders.0"},        {g.tp_mid, "encoder.tp_encoders.mid"},
      {g.tp_last, "encoder.tp_encoders.last"}, {g.tp_norm, "encoder.tp_norm"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

void dump_adaptor(const FunAsrNanoAdaptorGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {{g.linear1, "adaptor.linear1"},
                                                       {g.linear2, "adaptor.linear2"},
                                                       {g.block0, "adaptor.blocks.0"},
                                                       {g.output, "adaptor.out"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

// Covers the prefill only; the step graph's logits are dumped from the after_step hook in run.
void dump_decoder(const FunAsrNanoDecoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {{g.token_emb, "dec.token_emb"},
                                                       {g.spliced, "dec.audio_injected"},
                                                       {g.block0, "dec.block.0"},
                                                       {g.block_last, "dec.block.last"},
                                                       {g.out_before_head, "dec.out_before_head"},
                                                       {g.logits, "decoder.logits.prefill"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

}  // namespace

// Runs four graphs in turn through one scheduler and one graph context. Preparing the next graph
// invalidates the previous one, so each result is copied to host memory before moving on. The
// session's buffers, cache and scheduler are reused, so runs on one session must not overlap.
transcribe_status FunAsrNanoSession::run(const float* pcm, std::int32_t n_samples,
                                         const transcribe_run_params& params) {
  // The front end is set last during loading, so testing it also rejects a model that was not
  // fully loaded.
  if (pcm == nullptr || n_samples < 1 || model == nullptr || funasr().backends.backends.empty() || !funasr().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  transcribe_dump_init();
  // Comes after the argument and abort checks, so a call turned away there leaves the previous
  // result in place.
  clear_result();
  const FunAsrNanoModel& m = funasr();
  const FunAsrNanoHParams& h = m.hparams;
  const bool dumping = transcribe_dump_enabled();

  // Front end.
  std::int64_t start = ggml_time_us();
  const std::int32_t t_lfr =
      sensevoice::compute_fbank(*m.frontend, pcm, static_cast<std::uint64_t>(n_samples), features);
  frontend_us = ggml_time_us() - start;
  if (t_lfr < 1) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                n_samples);
  }
  if (dumping) {
    // The shape lists the outer dimension first, frames and then width, which is the reverse of
    // ggml's order for the same data.
    const std::int64_t shape[2] = {t_lfr, h.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", features.data(), static_cast<std::int64_t>(features.size()), shape, 2,
                  "frontend.lfr.cmvn");
  }

  // Encoder.
  if (transcribe_reset_graph_ctx(this, kEncoderCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: ggml_init for compute_ctx failed");
  }
  // The graph is built for exactly t_lfr frames, so it cannot be kept for an utterance of another
  // length.
  const FunAsrNanoEncoderGraph eg = encoder(graph_ctx, m.weights, h, t_lfr);
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(*this)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: ggml_backend_sched_new failed");
  // Releases the previous graph's allocation; it has to come before each new one.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, eg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // Input tensors have no memory until the scheduler has allocated the graph, so uploads follow
  // the allocation.
  ggml_backend_tensor_set(eg.features, features.data(), 0, features.size() * sizeof(float));
  // Positions are computed on the host with the same width and frame count as the features.
  sensevoice::sinusoid_pos_enc(positions, h.enc_d_input, t_lfr);
  ggml_backend_tensor_set(eg.positions, positions.data(), 0, positions.size() * sizeof(float));
  // The setting stays on the scheduler, so the adaptor graph runs with it too.
  transcribe_set_n_threads(sched, n_threads);
  start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, eg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: encoder graph compute failed (%d)",
                static_cast<int>(status));
  }
  // Covers the encoder's compute alone. Decode timing starts at the prefill, so the adaptor,
  // prompt and cache work count towards neither.
  encode_us = ggml_time_us() - start;
  if (dumping) dump_encoder(eg);
  // Copied out because the reset below reclaims both the graph's metadata and its storage.
  enc_out.resize(static_cast<std::size_t>(ggml_nelements(eg.output)));
  ggml_backend_tensor_get(eg.output, enc_out.data(), 0, enc_out.size() * sizeof(float));

  // Adaptor.
  if (transcribe_reset_graph_ctx(this, kAdaptorCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: ggml_init for compute_ctx failed");
  }
  // Built for the encoder's frame count; the low frame rate matters only afterwards, when t_audio
  // decides how many rows are used.
  const FunAsrNanoAdaptorGraph ag = adaptor(graph_ctx, m.weights, h, t_lfr);
  if (ag.graph == nullptr || ag.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, ag.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // The load made the adaptor's input width the encoder's, so the upload fits exactly.
  ggml_backend_tensor_set(ag.input, enc_out.data(), 0, std::min(enc_out.size() * sizeof(float), ggml_nbytes(ag.input)));
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, ag.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: adaptor graph compute failed (%d)",
                static_cast<int>(status));
  }
  if (dumping) dump_adaptor(ag);
  adaptor_out.resize(static_cast<std::size_t>(ggml_nelements(ag.output)));
  ggml_backend_tensor_get(ag.output, adaptor_out.data(), 0, adaptor_out.size() * sizeof(float));
  // The placeholders in the prompt and the rows uploaded to the prefill both use this count, so
  // they agree.
  const std::int32_t t_audio = audio_token_count(t_lfr, h.ad_use_low_frame_rate);

  // Prompt, limit and cache.
  causal_lm::AudioPrompt prompt;
  // Only an itn value of 2 turns text normalisation on; any other value adds the instruction not
  // to normalise.
  if (transcribe_status status = build_prompt(m.tokenizer_, m.chat, params.language, params.itn == 2, t_audio, prompt);
      status != TRANSCRIBE_OK) {
    return status;
  }
  const auto t_prompt = static_cast<std::int32_t>(prompt.tokens.size());
  const std::int32_t cap = causal_lm::context_limit(h.dec_max_positions, n_ctx);
  // Reserves the full generation budget up front, so decoding cannot run out of positions halfway.
  // A 500-token prompt needs 756 positions. The sum is 64-bit, so it cannot wrap before it is
  // compared with the cap.
  const std::int64_t need = std::int64_t{t_prompt} + kGenerationReserve;
  if (need > cap) {
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "funasr_nano run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                t_audio, prompt.prefix_len + prompt.suffix_len, cap, static_cast<int>(need));
  }
  // Rounding up to a power of two lets utterances of similar length share one size: 756 gives 1024
  // and 1156 gives 2048. The narrowing cast fits because need is at most cap here.
  const std::int32_t cover = causal_lm::power_of_two_cover(static_cast<std::int32_t>(need), kKvFloor);
  // The cap may be below the rounded size, as with 1500 against 2048. The result still holds need,
  // which was checked against the cap above.
  const std::int32_t kv_n = std::min(cover, cap);
  if (!causal_lm::kv_prepare(kv, m.primary_backend, kv_n, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                             kv_type_for(precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                kv_n, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }

  // Prefill.
  const std::int64_t decode_start = ggml_time_us();
  if (transcribe_reset_graph_ctx(this, kPrefillCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: ggml_init for compute_ctx failed");
  }
  // Takes the whole prompt in one pass and writes its keys and values to the session's cache.
  // prefix_len tells the graph where the audio rows begin among the token embeddings.
  const FunAsrNanoDecoderGraph dg = decoder(graph_ctx, m.weights, h, kv, t_prompt, t_audio, prompt.prefix_len,
                                            prompt.suffix_len, dec_flash, !dumping);
  if (dg.graph == nullptr || dg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, dg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "funasr_nano run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                t_prompt);
  }
  ggml_backend_tensor_set(dg.input_ids, prompt.tokens.data(), 0, prompt.tokens.size() * sizeof(std::int32_t));
  if (dg.audio != nullptr) {
    // Sends the leading t_audio rows of adaptor_out, which at the low frame rate are fewer than
    // the rows the adaptor produced.
    ggml_backend_tensor_set(dg.audio, adaptor_out.data(), 0,
                            static_cast<std::size_t>(t_audio) * static_cast<std::size_t>(h.ad_llm_dim) * sizeof(float));
  }
  // The prompt fills positions 0 to t_prompt - 1, so the first generated token is fed in at
  // t_prompt.
  std::vector<std::int32_t> steps(static_cast<std::size_t>(t_prompt));
  for (std::int32_t i = 0; i < t_prompt; ++i) steps[static_cast<std::size_t>(i)] = i;
  ggml_backend_tensor_set(dg.positions, steps.data(), 0, steps.size() * sizeof(std::int32_t));
  // All prompt tokens are computed together, so the mask is what stops a token from attending to
  // later ones.
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(t_prompt);
  ggml_backend_tensor_set(dg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  transcribe_set_n_threads(sched, n_threads);
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, dg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: prefill graph compute failed (%d)",
                static_cast<int>(status));
  }
  // Set only after the compute has succeeded, because from here on the cache is taken to hold
  // t_prompt entries.
  kv.counters = {t_prompt, t_prompt};
  if (dumping) dump_decoder(dg);
  // One row of scores, a value per vocabulary entry, read from the start of the tensor.
  std::vector<float> logits(static_cast<std::size_t>(h.dec_vocab_size));
  ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The prefill already yields the first token. If that is the end id, the step graph is skipped
  // and the result has empty text.
  std::vector<std::int32_t> generated{causal_lm::host_argmax(logits.data(), h.dec_vocab_size)};

  // Steps on one graph built for the whole decode.
  if (generated.back() != h.eos_id) {
    // Limits attention to the size this utterance needs even if the cache is larger, and to the
    // cache itself if the cap made it smaller than cover.
    const std::int32_t n_kv = std::min(cover, kv.n_ctx);
    // Discards the prefill's graph; its logits are already on the host and its keys and values
    // live in the cache.
    if (transcribe_reset_graph_ctx(this, kStepCtxMib) != TRANSCRIBE_OK) {
      return fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: ggml_init for compute_ctx failed");
    }
    // The window n_kv is fixed and includes the generation reserve, so the same graph serves every
    // step and only its inputs change.
    const FunAsrNanoStepGraph sg = step(graph_ctx, m.weights, h, kv, n_kv, dec_flash);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
      return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "funasr_nano step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.");
    }
    causal_lm::GreedyConfig config;
    // Matches the counters set after the prefill: the next free cache position is the one right
    // after the prompt.
    config.start_position = t_prompt;
    config.n_kv = n_kv;
    config.eos_id = h.eos_id;
    config.budget = kGenerationReserve;
    config.abort_each_step = false;
    config.compute_failed = "funasr_nano run: step graph compute failed (%d)";
    if (dumping) {
      // Step 0 runs at position t_prompt, so with a prompt of 100 tokens the dump happens at
      // position 107, the eighth step. The lambda captures locals by reference, so config must not
      // outlive this block.
      config.after_step = [&](std::int32_t position) {
        if (position == t_prompt + kDumpedStep) dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
      };
    }
    const causal_lm::StepGraphIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
    // Appends to generated, which already holds the prefill's token, and advances the cache as it
    // goes.
    if (transcribe_status status = causal_lm::greedy_decode(*this, sched, io, config, kv, generated, nullptr);
        status != TRANSCRIBE_OK) {
      return status;
    }
    // Tells a decode that ended on the end id from one that used up its budget; the final return
    // value depends on it.
    causal_lm::note_truncation(*this, generated, h.eos_id,
                               "funasr_nano run: output truncated at %d tokens \xE2\x80\x94 decode reached the "
                               "generation budget before end-of-stream; the transcript may be incomplete.");
  }
  // Includes the prefill, building the step graph and all steps.
  decode_us = ggml_time_us() - decode_start;

  transcribe::transcribe_batch_record record = result_record(m, std::move(generated), n_samples);
  text = std::move(record.text);
  segments = std::move(record.segments);
  timestamp_kind = 0;
  valid = true;
  // Truncation is reported beside a usable result: text and segments are filled in and valid is
  // true, so a caller can still read the partial transcript.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
