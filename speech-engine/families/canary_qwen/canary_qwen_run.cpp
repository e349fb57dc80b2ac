// One utterance: log-mel features, the encoder and projector over the whole utterance, the chat
// prompt with one placeholder per audio frame, the prefill with the frames spliced in, the greedy
// steps and the transcript.
#include "speech-engine/families/canary_qwen/canary_qwen_run.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_layout.h"
#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"
#include "speech-engine/core/log/milliseconds.h"
#include "speech-engine/families/canary_qwen/canary_qwen_decoder_graph.h"
#include "speech-engine/families/canary_qwen/canary_qwen_encoder_graph.h"
#include "speech-engine/families/canary_qwen/canary_qwen_model.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace transcribe::canary_qwen {
namespace {

constexpr int kLogPerf = 4;
constexpr std::size_t kEncoderCtxMib = 32;
constexpr std::size_t kPrefillCtxMib = 32;
constexpr std::size_t kStepCtxMib = 16;
// Size of the counter array. An op numbered 97 or above is part of n_nodes but gets no row.
constexpr int kHistogramOps = 97;
constexpr int kHistogramRows = 12;

// Taps the graph left null are skipped. This has to run after the compute and before the scheduler
// is reset for the next graph, since that reset gives up the memory the taps live in.
void dump_encoder(const CanaryQwenEncoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {
      {g.pre_encode_out, "encoder.pre_encode"}, {g.block0, "encoder.block0"}, {g.block_mid, "encoder.block_mid"},
      {g.block_last, "encoder.block_last"},     {g.final, "encoder.final"},   {g.proj_out, "perception.proj.out"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

// The same for the prefill graph: it is called before the step graph takes over the scheduler.
void dump_decoder(const CanaryQwenDecoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {{g.audio_injected, "decoder.audio_injected"},
                                                       {g.block0, "decoder.block0"},
                                                       {g.block_mid, "decoder.block_mid"},
                                                       {g.block_last, "decoder.block_last"},
                                                       {g.out_before_head, "decoder.out_before_head"},
                                                       {g.logits, "decoder.logits.gen0"}};
  for (const auto& [tensor, stage] : taps) {
    if (tensor != nullptr) dump_tensor(ggml_get_name(tensor), tensor, stage);
  }
}

void log_histogram(ggml_cgraph* graph) {
  const int n_nodes = ggml_graph_n_nodes(graph);
  transcribe_log(kLogPerf, "[profile_decode] step graph: n_nodes=%d", n_nodes);
  int counts[kHistogramOps] = {};
  for (int i = 0; i < n_nodes; ++i) {
    const int op = static_cast<int>(ggml_graph_node(graph, i)->op);
    if (op >= 0 && op < kHistogramOps) ++counts[op];
  }
  int shown = 0;
  // Rows come in op number order, not by count, and stop after twelve kinds, so a frequent op with
  // a high number can be missing.
  for (int op = 0; op < kHistogramOps && shown < kHistogramRows; ++op) {
    if (counts[op] == 0) continue;
    transcribe_log(kLogPerf, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)), counts[op]);
    ++shown;
  }
}

void log_report(std::int32_t t_prompt, std::int32_t max_n_kv, bool flash, std::int64_t prefill_us,
                const causal_lm::GreedyTiming& t) {
  transcribe_log(kLogPerf, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt, max_n_kv,
                 t.steps, flash ? 1 : 0);
  transcribe_log(kLogPerf, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
  transcribe_log(kLogPerf, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                 ms(t.set_us), ms(t.compute_us), ms(t.get_us));
  // If the first token already ends the text there are no steps; returning here avoids a division
  // by zero and front() on an empty vector.
  if (t.steps < 1 || t.step_compute_us.empty()) return;
  std::vector<std::int64_t> sorted = t.step_compute_us;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t last = sorted.size() - 1;
  // Picks the sample at floor((n - 1) * x) of the sorted times, without interpolation. With 10
  // steps, p50 takes index 4 and p90 takes index 8.
  const auto at = [&](double x) {
    const std::size_t i = static_cast<std::size_t>(std::floor(static_cast<double>(last) * x));
    return ms(sorted[std::min(i, last)]);
  };
  transcribe_log(kLogPerf,
                 "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
                 ms(t.compute_us) / t.steps, at(0.5), at(0.9), at(0.99), ms(sorted.front()), ms(sorted.back()));
  transcribe_log(kLogPerf, "[profile_decode] per-step input_set ms: mean=%.3f", ms(t.set_us) / t.steps);
  transcribe_log(kLogPerf, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(t.get_us) / t.steps);
}

}  // namespace

// The placeholder id stands in for each audio frame, and the prefill puts the encoder's rows in
// those places. A prefix of 9, 100 frames and a suffix of 5 give 114 tokens.
causal_lm::AudioPrompt build_prompt(const CanaryQwenModel& m, std::int32_t t_audio) {
  return causal_lm::lay_out_audio_prompt(m.prompt_prefix, t_audio, m.hparams.audio_locator_id, m.prompt_suffix);
}

// Rounding up to a power of two makes runs of similar length ask for the same cache size.
std::int32_t cache_floor_cover(std::int32_t need) { return causal_lm::power_of_two_cover(need, kKvFloor); }

// Makes one segment that spans the whole audio, since the tokens carry no times. The list is taken
// by value because the end id is cut from it.
transcribe_batch_record make_record(const CanaryQwenModel& m, std::vector<std::int32_t> tokens,
                                    std::int32_t n_samples) {
  // Only a final end id is dropped. A run stopped by its budget has none and keeps all its tokens.
  if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
  transcribe_batch_record record;
  record.text = m.tokenizer_.decode(tokens.data(), static_cast<std::int32_t>(tokens.size()));
  transcribe_segment segment;
  segment.text = record.text;
  segment.t0_ms = 0;
  // Widened before the multiplication, because a sample count above about 2.1 million times 1000
  // overflows 32 bits. 48000 samples at 16000 Hz end at 3000 ms.
  segment.t1_ms = std::int64_t{n_samples} * 1000 / m.hparams.fe_sample_rate;  // the rate is positive (load)
  record.segments.push_back(std::move(segment));
  record.timestamp_kind = 0;
  record.valid = true;
  record.status = TRANSCRIBE_OK;
  return record;
}

// Runs the encoder and projector and copies the result to host memory: out gets t_audio rows of
// the decoder width. encode_us is added to, not set, so the caller clears it first. With report
// false, failures after the frame check return plain TRANSCRIBE_ERR_GGUF_LOAD without a message,
// out of memory included.
transcribe_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                                   std::int32_t n_frames, std::vector<float>& out, std::int32_t& t_audio,
                                   std::int64_t& encode_us, bool report) {
  const CanaryQwenHParams& h = m.hparams;
  if (n_frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_reset_graph_ctx(&s, kEncoderCtxMib) != TRANSCRIBE_OK) {
    return report ? fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: ggml_init failed (encoder)")
                  : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const CanaryQwenEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, h, n_frames, conformer::kFlashKvTypeAuto,
                                                       s.enc_flash, m.backend_name.c_str());
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The first encoding creates the session's scheduler. The prefill and the steps use it without
  // asking again, so they depend on this having run.
  if (!ensure_sched(s)) {
    return report ? fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: ggml_backend_sched_new failed")
                  : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The scheduler still holds the allocation of the graph before; it must be dropped before
  // another graph is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return report ? fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                         "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.")
                  : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Inputs have memory only after the allocation above. The byte count comes from the graph
  // tensor, so mel must hold at least that many bytes.
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  if (report && transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {h.fe_num_mels, n_frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<std::int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
  }
  if (g.pos_in != nullptr) {
    // Relative positions run from T - 1 down to -(T - 1), which makes 2T - 1 rows; (rows + 1) / 2
    // recovers T. For 199 rows that is 100.
    rel_pos_table(s.pos_table, s.pos_freq, h.enc_d_model, static_cast<std::int32_t>((g.pos_in->ne[1] + 1) / 2));
    ggml_backend_tensor_set(g.pos_in, s.pos_table.data(), 0, ggml_nbytes(g.pos_in));
    if (report) dump_tensor("enc.pos_emb", g.pos_in, "encoder.pos_emb");
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return report ? fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: encoder compute failed (%d)",
                         static_cast<int>(status))
                  : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  encode_us += ggml_time_us() - start;
  if (report && transcribe_dump_enabled()) dump_encoder(g);
  // The frame count is taken from the output's shape, so the subsampling arithmetic is not
  // repeated here. The values are copied out because the prefill reuses both the graph context and
  // the scheduler.
  t_audio = static_cast<std::int32_t>(g.output->ne[1]);
  out.resize(static_cast<std::size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Transcribes one utterance in three graphs over one scheduler: encoder, prefill, then a step
// graph run once per further token. The run parameters are ignored. Each graph's results must be
// read before the next one is allocated.
transcribe_status CanaryQwenSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params&) {
  // The null test on model has to precede the canary() calls, which dereference it.
  if (pcm == nullptr || n_samples < 1 || model == nullptr || canary().backends.backends.empty() || !canary().frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Asked before clear_result, so an aborted call leaves the previous result in place.
  if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
  transcribe_dump_init();
  clear_result();
  const CanaryQwenModel& m = canary();
  const CanaryQwenHParams& h = m.hparams;

  std::int64_t start = ggml_time_us();
  std::int32_t n_bins = 0;
  std::int32_t n_frames = 0;
  if (const int status =
          m.frontend->compute(pcm, static_cast<std::uint64_t>(n_samples), mel, n_bins, n_frames, n_threads);
      status != 0) {
    return fail(static_cast<transcribe_status>(status), "canary_qwen run: MelFrontend::compute failed (%s)",
                transcribe_status_str(static_cast<transcribe_status>(status)));
  }
  frontend_us = ggml_time_us() - start;
  // encode_utterance adds to this, so a value from an earlier run has to be cleared.
  encode_us = 0;
  std::int32_t t_audio = 0;
  if (transcribe_status status = encode_utterance(*this, m, mel, n_frames, enc_out, t_audio, encode_us, true);
      status != TRANSCRIBE_OK) {
    return status;
  }

  const causal_lm::AudioPrompt prompt = build_prompt(m, t_audio);
  const std::int32_t t_prompt = static_cast<std::int32_t>(prompt.tokens.size());
  const std::int32_t context = causal_lm::context_limit(h.dec_max_position_embeddings, n_ctx);
  const std::int32_t need = t_prompt + kGenerationBudget;
  // The prompt length depends on the encoder's frame count, so this can be tested only after
  // encoding. The full generation budget is demanded up front, even for audio with little speech.
  if (context < need) {
    return fail(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                "canary_qwen run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
                "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
                "or split it into segments.",
                t_audio, t_prompt - t_audio, context, need);
  }
  const std::int32_t cover = cache_floor_cover(need);
  // The rounding may pass the context, so it is cut back: a cover of 1024 in a context of 1000
  // gives 1000. The result is still at least need, because both values are.
  const std::int32_t kv_len = std::min(context, cover);
  if (!causal_lm::kv_prepare(kv, m.primary_backend, kv_len, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers,
                             kv_type_for(precision))) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                kv_len, h.dec_n_kv_heads, h.dec_head_dim, h.dec_n_layers);
  }

  // Prefill.
  const std::int64_t decode_start = ggml_time_us();
  // The encoder graph is gone after this; its output already sits in enc_out.
  if (transcribe_reset_graph_ctx(this, kPrefillCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const bool dumping = transcribe_dump_enabled();
  const CanaryQwenDecoderGraph dg = build_decoder_graph(graph_ctx, m.weights, h, kv, t_prompt, t_audio,
                                                        prompt.prefix_len, prompt.suffix_len, dec_flash, !dumping);
  if (dg.graph == nullptr || dg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Drops the encoder's allocation, so none of its tensors may be read from here on.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, dg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                t_prompt);
  }
  ggml_backend_tensor_set(dg.input_ids, prompt.tokens.data(), 0, prompt.tokens.size() * sizeof(std::int32_t));
  if (dg.audio_in != nullptr) ggml_backend_tensor_set(dg.audio_in, enc_out.data(), 0, ggml_nbytes(dg.audio_in));
  // The prompt takes positions 0 to t_prompt - 1, and the steps carry on at t_prompt.
  std::vector<std::int32_t> positions(static_cast<std::size_t>(t_prompt));
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(dg.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  // Lets a prompt token attend to itself and to earlier tokens, not to later ones.
  const std::vector<ggml_fp16_t> mask = causal_lm::causal_mask_f16(t_prompt);
  ggml_backend_tensor_set(dg.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  const bool perf = transcribe_env_flag("TRANSCRIBE_PERF_DEBUG");
  transcribe_set_n_threads(sched, n_threads);
  start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, dg.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: prefill compute failed (%d)", static_cast<int>(status));
  }
  const std::int64_t prefill_us = ggml_time_us() - start;
  // The compute filled the first t_prompt cache positions. Recording that only after success makes
  // the steps append behind the prompt and not over it.
  kv.counters = {t_prompt, t_prompt};
  if (dumping) dump_decoder(dg);
  std::vector<float> logits(static_cast<std::size_t>(h.dec_vocab_size));
  ggml_backend_tensor_get(dg.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The first token is chosen on the host from the prefill logits; for later tokens the step graph
  // computes the argmax itself, so whole logit rows need not be copied back.
  std::vector<std::int32_t> generated{causal_lm::host_argmax(logits.data(), h.dec_vocab_size)};

  // Steps on one graph, built once.
  const std::int32_t max_n_kv = std::min(kv.n_ctx, cover);
  if (transcribe_reset_graph_ctx(this, kStepCtxMib) != TRANSCRIBE_OK) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  // Built for a fixed window of max_n_kv positions, so one graph and one allocation serve all
  // steps and only the inputs change.
  const CanaryQwenStepGraph sg = build_step_graph(graph_ctx, m.weights, h, kv, max_n_kv, dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (perf) log_histogram(sg.graph);
  // Releases the prefill allocation, which is why its logits and dumps were taken before.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, sg.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary_qwen step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  }
  causal_lm::GreedyConfig config;
  // The token picked from the prefill is fed in first, at the position right after the prompt.
  config.start_position = t_prompt;
  config.n_kv = max_n_kv;
  config.eos_id = h.eos_id;
  config.budget = kGenerationBudget;
  config.abort_each_step = false;  // a single run asks only at its start
  config.compute_failed = "canary_qwen run: step compute failed (%d)";
  std::int32_t steps_done = 0;
  // The prefill logits count as generation 0, so the eighth step gives generation 8. The counter
  // is captured by reference and has to outlive the decode call.
  if (dumping) {
    config.after_step = [&](std::int32_t) {
      if (++steps_done == 8) dump_tensor("dec.logits_raw.gen8", sg.logits, "decoder.logits.gen8");
    };
  }
  // Filled by position, so the order must match the fields of StepGraphIO.
  const causal_lm::StepGraphIO io{sg.input_id, sg.position, sg.kv_idx, sg.mask, sg.argmax, sg.graph};
  causal_lm::GreedyTiming timing;
  // generated goes in holding the first token and comes back with the tokens of the steps behind
  // it.
  if (transcribe_status status = causal_lm::greedy_decode(*this, sched, io, config, kv, generated, &timing);
      status != TRANSCRIBE_OK) {
    return status;
  }
  // This needs the raw token list, where an end id at the back shows a complete output;
  // make_record takes the list over and cuts that id.
  causal_lm::note_truncation(*this, generated, h.eos_id,
                             "canary_qwen run: output truncated at %d tokens \xE2\x80\x94 decode reached the "
                             "generation budget before end-of-stream; the transcript may be incomplete.");
  if (perf) log_report(t_prompt, max_n_kv, dec_flash, prefill_us, timing);

  transcribe_batch_record record = make_record(m, std::move(generated), n_samples);
  decode_us = ggml_time_us() - decode_start;
  text = std::move(record.text);
  segments = std::move(record.segments);
  timestamp_kind = 0;
  valid = true;
  // A truncated run still stores its text and segments and marks them valid, so the caller can use
  // the partial transcript despite the status.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
