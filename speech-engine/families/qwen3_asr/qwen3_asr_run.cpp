// One utterance: log-mel features, the chunked encoder, the chat prompt with the audio spliced
// in, the prefill, the greedy steps and the reading of the generated text.
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/log/milliseconds.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_decoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_encoder_graph.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_inputs.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_model.h"
#include "speech-engine/families/qwen3_asr/qwen3_asr_prompt.h"

#include "ggml-alloc.h"

#include <string>

namespace transcribe::qwen3_asr {
namespace {

// run() resets the graph context before the encoder and again before the step graph, not before
// the prefill. The encoder's size must therefore hold the prefill graph too.
constexpr std::size_t kEncoderCtxMib = 16;
constexpr std::size_t kStepCtxMib = 8;

// Average per step in milliseconds, or 0 when the first token already ended the output and no step
// ran.
double per(std::int64_t us, std::int32_t steps) { return steps > 0 ? ms(us) / steps : 0.0; }

// Microsecond timings of one run, apart from the front end and encoder compute times, which run()
// stores in the session. They are gathered on each run and printed only when the debug switch is
// set.
struct RunTimes {
  std::int64_t enc_build = 0, enc_d2h = 0, prefill_build = 0, prefill_compute = 0, prefill_logits = 0, graph_build = 0;
  std::int32_t enc_floats = 0, t_prompt = 0;
  causal_lm::GreedyTiming steps;
};

// The sum takes the step loop as one figure, so the set, compute and get lines under it are not
// added again. The context reset and scheduler allocation lines print zero because the step graph
// is built and allocated once, ahead of the loop, and that cost is in graph_build.
void report(const QwenAsrSession& s, const RunTimes& t, std::int32_t vocab) {
  const std::int32_t n = t.steps.steps;
  const double sum = ms(s.frontend_us) + ms(t.enc_build) + ms(s.encode_us) + ms(t.enc_d2h) + ms(t.prefill_build) +
                     ms(t.prefill_compute) + ms(t.prefill_logits) + ms(t.steps.loop_us);
  transcribe_log(
      kLogPerf,
      "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
      "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
      "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  "
      "(T_prompt=%d)\n  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f "
      "ms  (%d steps, %.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  "
      "(%.3f ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f "
      "ms/step)\n    compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  "
      "---\n  sum              %8.2f ms",
      ms(s.frontend_us), ms(t.enc_build), ms(s.encode_us), ms(t.enc_d2h), t.enc_floats, ms(t.prefill_build),
      ms(t.prefill_compute), t.t_prompt, ms(t.prefill_logits), vocab, ms(t.steps.loop_us), n, per(t.steps.loop_us, n),
      0.0, 0.0, ms(t.graph_build), per(t.graph_build, n), 0.0, 0.0, ms(t.steps.set_us), per(t.steps.set_us, n),
      ms(t.steps.compute_us), per(t.steps.compute_us, n), ms(t.steps.get_us), per(t.steps.get_us, n), sum);
}

// Must run after the compute and before the scheduler is reset for the next graph, which may reuse
// the memory behind these tensors. Stages the graph left null are skipped.
void dump_encoder(const QwenAsrEncoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {{g.subsample, "enc.subsample"}, {g.pos_add, "enc.pos_add"},
                                                       {g.block0, "enc.block.0"},      {g.block_last, "enc.block.last"},
                                                       {g.ln_post, "enc.ln_post"},     {g.proj, "enc.proj"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

// Same timing rule as dump_encoder: the values have to be read before the step graph takes over
// the scheduler.
void dump_decoder(const QwenAsrDecoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.token_emb, "dec.token_emb"},   {g.audio_injected, "dec.audio_injected"},   {g.block0, "dec.block.0"},
      {g.block_last, "dec.block.last"}, {g.out_before_head, "dec.out_before_head"}, {g.logits, "dec.logits_raw"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

}  // namespace

// Runs three graphs in turn on one scheduler: encoder, prefill and a reusable single-token step.
// Data that must outlive a graph is copied to host memory before the next is allocated, except the
// keys and values, which stay in kv. The result fields are assigned at the end, so an earlier
// return does not store a new transcript.
transcribe_status QwenAsrSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples < 1 || model == nullptr || qwen().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  const QwenAsrModel& m = qwen();
  const QwenAsrHParams& h = m.hparams;
  std::vector<std::int32_t> hint;
  // An empty language string counts as no hint, so it does not reach language_hint, which would
  // reject it. The hint is rendered before any audio work, so an unsupported code fails early.
  const bool hinted = params.language != nullptr && params.language[0] != '\0';
  if (hinted) {
    if (transcribe_status status = language_hint(m.tokenizer_, params.language, hint); status != TRANSCRIBE_OK) {
      return status;
    }
  }
  transcribe_dump_init();
  if (!m.frontend) return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");

  RunTimes times;
  std::int64_t start = ggml_time_us();
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  // Fills the session's mel buffer and reports its shape. The status comes back as a plain int
  // with 0 for success, hence the casts below.
  if (const int status =
          m.frontend->compute(pcm, static_cast<std::uint64_t>(n_samples), mel, n_mels, n_frames, n_threads);
      status != 0) {
    return fail(static_cast<transcribe_status>(status), "qwen3_asr run: MelFrontend::compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(status)));
  }
  frontend_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<std::int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
  }
  // The number of mel frames fixes the chunk layout, and the encoder graph is built for exactly
  // that layout. Audio that yields no chunk stops here, before any graph work.
  const QwenAsrChunkLayout layout = chunk_layout(n_frames, h);
  if (layout.n_chunks < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
  }

  // Encoder.
  start = ggml_time_us();
  if (transcribe_reset_graph_ctx(this, kEncoderCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: ggml_init for compute_ctx failed");
  }
  const QwenAsrEncoderGraph eg = build_encoder_graph(graph_ctx, m.weights, h, layout, enc_flash);
  if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The scheduler is created on the first run that needs it and kept in the session for later
  // ones.
  if (!ensure_sched(*this)) return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: ggml_backend_sched_new failed");
  // The scheduler still holds the allocation of the last graph it ran, possibly from an earlier
  // run, and has to drop it before it can place a new one. The same reset precedes the prefill and
  // step graphs.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, eg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  // Input tensors have no memory until the graph is allocated, so the uploads cannot move above
  // the allocation.
  set_encoder_inputs(eg.mel_in, eg.pos_emb, eg.attn_mask, h, mel, n_frames);
  transcribe_set_n_threads(sched, n_threads);
  times.enc_build = ggml_time_us() - start;
  start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, eg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(status));
  }
  encode_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) dump_encoder(eg);
  start = ggml_time_us();
  // The output has one row per encoder position, and t_enc sets how many placeholders the prompt
  // gets, so rows and placeholders match one to one.
  const std::int32_t t_enc = static_cast<std::int32_t>(eg.output->ne[1]);
  enc_out.resize(static_cast<std::size_t>(ggml_nelements(eg.output)));
  // Copied to the host because the scheduler reset before the prefill gives up the encoder's
  // memory, while set_prefill_inputs still needs these rows.
  ggml_backend_tensor_get(eg.output, enc_out.data(), 0, enc_out.size() * sizeof(float));
  times.enc_d2h = ggml_time_us() - start;
  times.enc_floats = static_cast<std::int32_t>(enc_out.size());

  // Prompt, budget and cache.
  const std::int64_t decode_start = ggml_time_us();
  std::vector<std::int32_t> prompt;
  std::vector<std::int64_t> audio_positions;
  build_prompt(h, m.chat, t_enc, hinted ? &hint : nullptr, prompt, audio_positions);
  const std::int32_t t_prompt = static_cast<std::int32_t>(prompt.size());
  // front() needs at least one placeholder, so t_enc must not be 0. With t_enc = 100 and a hint of
  // 3 tokens the prompt has 9 + 100 + 6 + 3 = 118 tokens: the prefix is 9 and the suffix 118 - 9 -
  // 100 = 9.
  const std::int32_t prefix_len = static_cast<std::int32_t>(audio_positions.front());
  const std::int32_t suffix_len = t_prompt - prefix_len - t_enc;
  const std::int32_t context = causal_lm::context_limit(h.max_position_embeddings, n_ctx);
  // The whole generation budget is reserved up front. A prompt that fits the context but leaves
  // less than the budget is refused here instead of running out of positions while decoding.
  const std::int32_t need = t_prompt + kGenerationBudget;
  if (context < need) {
    return fail(
        TRANSCRIBE_ERR_AUDIO_TOO_LONG,
        "qwen3_asr run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within "
        "the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
        "it into segments.",
        t_enc, t_prompt - t_enc, context, need);
  }
  const std::int32_t p = causal_lm::power_of_two_cover(need, kKvFloor);
  // Rounded up for size but capped by the context: a cover of 1024 in a context of 1000 gives 1000
  // positions. The check above ensures context >= need, so the cap cannot cut into the prompt or
  // the budget.
  const std::int32_t kv_len = context < p ? context : p;
  if (!causal_lm::kv_prepare(kv, m.primary_backend, kv_len, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                             kv_type_for(precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                kv_len, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }

  // Prefill.
  const bool dumping = transcribe_dump_enabled();
  // Built in the context that already holds the encoder graph. Dumping is passed in inverted, so
  // the graph can differ between a dumping run and a normal one.
  const QwenAsrDecoderGraph dg = build_decoder_graph(graph_ctx, m.weights, h, kv, t_prompt, t_enc, prefix_len,
                                                     suffix_len, dec_flash, !dumping, 0, 1);
  if (dg.graph == nullptr || dg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, dg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                t_prompt);
  }
  // Uploads the prompt tokens and the host copy of the encoder rows, which the graph puts in the
  // place of the placeholders.
  set_prefill_inputs(dg, prompt, enc_out);
  times.prefill_build = ggml_time_us() - decode_start;
  times.t_prompt = t_prompt;
  start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, dg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(status));
  }
  times.prefill_compute = ggml_time_us() - start;
  // The prefill has filled positions 0 to t_prompt - 1 of the cache. This is set after the compute
  // succeeded, so a failed prefill does not mark them as filled.
  kv.counters = {t_prompt, t_prompt};
  if (dumping) dump_decoder(dg);
  start = ggml_time_us();
  // One row of vocab_size scores is read, and its argmax on the host is the first generated token.
  // Later tokens come from the argmax tensor inside the step graph, so the steps need no such
  // readback of the full row.
  std::vector<float> logits(static_cast<std::size_t>(h.vocab_size));
  ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<std::int32_t> generated{causal_lm::host_argmax(logits.data(), h.vocab_size)};
  times.prefill_logits = ggml_time_us() - start;

  // Steps.
  start = ggml_time_us();
  // The step graph is built for a fixed number of cache positions, which lets one graph serve the
  // whole loop. The bound comes from the cache itself, so the graph cannot address positions the
  // cache lacks.
  const std::int32_t max_n_kv = kv.n_ctx < p ? kv.n_ctx : p;
  // From here the tensors of the encoder and prefill graphs are gone. Their outputs and dumps have
  // been read above, and eg and dg must not be used below.
  if (transcribe_reset_graph_ctx(this, kStepCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr step: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const QwenAsrStepGraph sg = build_step_graph(graph_ctx, m.weights, h, kv, max_n_kv, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  }
  times.graph_build = ggml_time_us() - start;
  causal_lm::GreedyConfig config;
  // The prompt occupies positions 0 to t_prompt - 1, so with a prompt of 115 tokens the first
  // generated token is fed at position 115.
  config.start_position = t_prompt;
  config.n_kv = max_n_kv;
  config.eos_id = h.eos_id;
  config.budget = kGenerationBudget;
  config.abort_each_step = false;  // a single run asks only at its start
  config.compute_failed = "qwen3_asr step: graph compute failed (%d)";
  const causal_lm::StepGraphIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  // generated goes in holding the token from the prefill, which is the input of the first step,
  // and comes back with the tokens of the loop.
  if (transcribe_status status = causal_lm::greedy_decode(*this, sched, io, config, kv, generated, &times.steps);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // Needs the token list with its end token still in place. parse_output drops that token from its
  // own copy, so generated itself stays whole.
  causal_lm::note_truncation(*this, generated, h.eos_id,
                             "qwen3_asr run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation "
                             "budget before end-of-stream; the transcript may be incomplete.");

  transcribe::transcribe_batch_record parsed = parse_output(m, generated, n_samples, hinted);
  decode_us = ggml_time_us() - decode_start;
  if (transcribe_env_flag("TRANSCRIBE_PERF_DEBUG")) report(*this, times, h.vocab_size);
  text = std::move(parsed.text);
  // The language is empty for a hinted run and when the header named nothing in the table. In both
  // cases the session's language field is left as it was.
  if (!parsed.language.empty()) language = std::move(parsed.language);
  segments = std::move(parsed.segments);
  timestamp_kind = 0;
  valid = true;
  // A truncated run reports an error status, yet its text and segments are stored and marked
  // valid, so the caller can still read the partial transcript.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
