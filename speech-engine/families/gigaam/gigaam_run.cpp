// The offline run and the batch run: the family's log-mel features, one encoder graph per
// utterance or per padded batch, and one greedy decode per utterance.
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/batch/pack_padded_batch.h"
#include "speech-engine/core/batch/pad_mask_tensor.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/families/gigaam/gigaam_encoder_graph.h"
#include "speech-engine/families/gigaam/gigaam_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace transcribe::gigaam {
namespace {

// The context is opened with no_alloc set to true, so these 4 MiB hold tensor headers and the
// graph, not tensor data. The data is placed later by the scheduler, which is why the size does
// not depend on audio length.
constexpr std::size_t kComputeCtxBytes = 4u * 1024u * 1024u;

// Frees the previous run's graph along with its context. Tensor pointers kept in an earlier
// GigaamEncoderGraph dangle after this call, so results must be copied to host memory before the
// next run begins.
bool reset_compute_ctx(GigaamSession& s) {
  if (s.compute_ctx != nullptr) {
    ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
  }
  s.compute_ctx = ggml_init(ggml_init_params{kComputeCtxBytes, nullptr, true});
  return s.compute_ctx != nullptr;
}

// The scheduler is created on first use and then kept by the session, unlike the compute context,
// which is renewed for each graph. That is why build_and_allocate has to reset it before
// allocating.
bool ensure_sched(GigaamSession& s) {
  if (s.sched != nullptr) return true;
  s.sched = transcribe_new_session_sched(s.compute_backends, s.gigaam().backends, kEncoderGraphNodes);
  return s.sched != nullptr;
}

// Logs and nothing more: the run goes on whatever the length. The first test keeps a missing
// sample rate from becoming a division by zero.
void warn_beyond_trained_window(const GigaamHParams& h, std::int32_t n_samples) {
  if (h.sample_rate <= 0) return;
  // Widened before the multiplication, because n_samples * 1000 leaves the 32-bit range beyond
  // 2,147,483 samples, about 134 s at 16 kHz. For example, 480,000 samples at 16,000 Hz give
  // 30,000 ms.
  const std::int64_t ms = static_cast<std::int64_t>(n_samples) * 1000 / h.sample_rate;
  if (ms > kTrainedWindowMs) {
    const int seconds = static_cast<int>(kTrainedWindowMs / 1000);
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription "
                   "may be degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
                   static_cast<double>(ms) / 1000.0, seconds, seconds);
  }
}

// Steps shared by both runs: a fresh graph context, the graph, the scheduler and the allocation.
// `op` begins the out-of-memory messages.
transcribe_status build_and_allocate(GigaamSession& s, std::int32_t n_frames, std::int32_t batch, bool masked,
                                     const char* op, GigaamEncoderGraph& g) {
  const GigaamModel& m = s.gigaam();
  // Must come before the graph is built, since every tensor of the graph lives in this context.
  if (!reset_compute_ctx(s)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "%s: compute context allocation failed — out of memory. Split long audio into shorter segments (see "
                "transcribe_capabilities.max_audio_ms).",
                op);
  }
  g = build_encoder_graph(s.compute_ctx, m.tensors, m.hparams, n_frames, m.backend_name.c_str(), batch, masked);
  // The builder reports failure through null members, so the handles needed by every run are
  // tested before the scheduler sees the graph. The encoded output is not among them; both callers
  // test it themselves.
  if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "%s: scheduler allocation failed — out of memory. Split long audio into shorter segments (see "
                "transcribe_capabilities.max_audio_ms).",
                op);
  }
  // Drops the assignments of the previous graph, whose tensors went away with the old context.
  // Until the allocation below succeeds the input tensors have no storage, so callers may write
  // them only after this function returns TRANSCRIBE_OK.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "%s: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
                "transcribe_capabilities.max_audio_ms).",
                op);
  }
  return TRANSCRIBE_OK;
}

void fill_positions(const GigaamEncoderGraph& g) {
  // A graph without a position input leaves this null, and there is nothing to fill.
  if (g.positions == nullptr) return;
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.positions->ne[0]));
  // Writes 0, 1, 2 and so on up to ne[0] - 1, so the count follows the graph and not the mel frame
  // count.
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
}

// Reads intermediate tensors, so it belongs after the graph has been computed. The taps are
// optional and skipped when null, except enc_out, which build_and_allocate has already required.
void dump_encoder_taps(const GigaamEncoderGraph& g) {
  if (g.subsample_out != nullptr) dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
  if (g.block0_after_attn != nullptr) dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
  if (g.block0_after_conv != nullptr) dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
  if (g.block0_out != nullptr) dump_tensor("enc.block.0.out", g.block0_out, "encoder.block.0");
  // These two taps sit at block numbers known only at run time, so the number goes into the dump
  // name: index 8 becomes "enc.block.8.out". A negative index means there is no such tap.
  const std::pair<ggml_tensor*, std::int32_t> later[] = {{g.mid_out, g.mid_index}, {g.last_out, g.last_index}};
  const char* stages[] = {"encoder.block.mid", "encoder.block.last"};
  for (std::size_t i = 0; i < 2; ++i) {
    if (later[i].first != nullptr && later[i].second >= 0) {
      const std::string name = "enc.block." + std::to_string(later[i].second) + ".out";
      dump_tensor(name.c_str(), later[i].first, stages[i]);
    }
  }
  dump_tensor("enc.out", g.enc_out, "encoder.out");
}

}  // namespace

// Turns one utterance's encoder frames into the session's text and tokens. Expects n_frames rows
// of d_model floats, one after another in host memory. A negative batch_index marks the single run
// and affects nothing but the dump name: -1 gives "dec.enc_out", 2 gives "dec.enc_out.b2".
transcribe_status decode_and_emit(GigaamSession& session, const GigaamModel& model, const float* frames,
                                  std::int32_t n_frames, std::int32_t d_model, std::int32_t batch_index) {
  const std::int64_t start = ggml_time_us();
  if (transcribe_dump_enabled()) {
    const std::string name = batch_index < 0 ? "dec.enc_out" : "dec.enc_out.b" + std::to_string(batch_index);
    const std::int64_t shape[2] = {n_frames, d_model};
    dump_host_f32(name.c_str(), frames, static_cast<std::int64_t>(n_frames) * d_model, shape, 2, "decoder.enc_out");
  }
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> frame_of;
  const transcribe_status status =
      model.hparams.head_kind == kHeadRnnt
          ? decode_rnnt(model.decoder, model.hparams, frames, n_frames, kMaxSymbolsPerFrame, ids, frame_of)
          : decode_ctc(model.decoder, model.hparams, frames, n_frames, ids, frame_of);
  // Leaves before any result field of the session is written, so a failed decode does not set
  // valid.
  if (status != TRANSCRIBE_OK) {
    return status;
  }
  // The clock started before the optional dump, so dumping inflates this figure. Turning ids into
  // text comes afterwards and is not counted.
  session.decode_us = ggml_time_us() - start;
  std::string text = model.tokenizer_.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
  // Removes one leading space from the full text. The token texts below are not trimmed, so
  // joining them can still give a string that starts with a space.
  if (!text.empty() && text.front() == ' ') {
    text.erase(0, 1);
  }
  session.text = std::move(text);
  session.valid = true;
  session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  session.tokens.clear();
  const double step_ms = frame_ms(model.hparams);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    transcribe_token& token = session.tokens.emplace_back();
    token.id = ids[i];
    token.text = model.tokenizer_.token_text(ids[i]);
    // The decoders hand back ids and frames but no scores, so the probability stays at zero.
    token.p = 0.0f;
    // A token spans the one encoder frame that emitted it. With a step of 40 ms, frame 3 gives 120
    // to 160 ms. Tokens emitted on the same frame get identical times.
    token.t0_ms = std::llround(frame_of[i] * step_ms);
    token.t1_ms = std::llround((frame_of[i] + 1) * step_ms);
    token.segment = 0;
    token.word = -1;
  }
  return TRANSCRIBE_OK;
}

transcribe_status GigaamSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  (void)params;  // task, timestamps and language change nothing for this family
  // The model is tested before gigaam() is used, and the whole check comes before clear_result, so
  // a rejected call leaves the previous result in place. run_batch clears the result itself for
  // that reason.
  if (pcm == nullptr || n_samples < 1 || model == nullptr || gigaam().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const GigaamModel& m = gigaam();
  clear_result();
  if (check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  transcribe_dump_init();
  warn_beyond_trained_window(m.hparams, n_samples);

  std::int64_t start = ggml_time_us();
  std::int32_t n_frames = 0;
  // Fills the session's mel buffer, which is uploaded below, and reports the frame count that
  // fixes the graph's time dimension.
  if (transcribe_status status = compute_log_mel(m.frontend, pcm, n_samples, mel, n_frames); status != TRANSCRIBE_OK) {
    return status;
  }
  frontend_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {m.frontend.num_mels, n_frames};
    dump_host_f32("frontend.mel.out", mel.data(), static_cast<std::int64_t>(mel.size()), shape, 2, "frontend.mel");
  }

  GigaamEncoderGraph g;
  // A single utterance has no padding, so the graph is built for a batch of one without masks.
  if (transcribe_status status = build_and_allocate(*this, n_frames, 1, false, "gigaam run", g);
      status != TRANSCRIBE_OK) {
    return status;
  }
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  fill_positions(g);
  // Restarted here so that encode_us covers the computation alone, without graph building,
  // allocation or upload.
  start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: graph_compute failed");
  }
  encode_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) dump_encoder_taps(g);

  if (g.encoded == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam: rnnt.encoded missing");
  }
  // ne[0] varies fastest in ggml, so the copy below arrives as t2 consecutive rows of d floats,
  // the layout decode_and_emit expects. With d = 4 and t2 = 3 that is 12 floats, and frame 1
  // starts at index 4.
  const std::int32_t d = static_cast<std::int32_t>(g.encoded->ne[0]);
  const std::int32_t t2 = static_cast<std::int32_t>(g.encoded->ne[1]);
  encoded.resize(static_cast<std::size_t>(d) * static_cast<std::size_t>(t2));
  ggml_backend_tensor_get(g.encoded, encoded.data(), 0, encoded.size() * sizeof(float));
  if (m.hparams.head_kind == kHeadRnnt && transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {t2, d};
    dump_host_f32("rnnt.encoded", encoded.data(), static_cast<std::int64_t>(encoded.size()), shape, 2,
                  "decoder.rnnt.encoded");
  }
  return decode_and_emit(*this, m, encoded.data(), t2, d, -1);
}

namespace {

// Encodes all utterances in one padded graph, then decodes them one by one. Expects at least one
// utterance, with t_max the largest of frame_counts.
transcribe_status encode_batch(GigaamSession& s, const std::vector<std::vector<float>>& features,
                               const std::vector<std::int32_t>& frame_counts, std::int32_t t_max,
                               std::int64_t frontend_total) {
  const GigaamModel& m = s.gigaam();
  const std::int32_t batch = static_cast<std::int32_t>(features.size());
  // Masks are needed only when some utterance is shorter than the longest. Counts of 100 and 100
  // give an unmasked graph, while 100 and 80 with t_max = 100 give a masked one.
  const bool masked = std::any_of(frame_counts.begin(), frame_counts.end(), [&](std::int32_t n) { return n != t_max; });
  transcribe_pack_padded_batch(s.mel, features, frame_counts, m.frontend.num_mels, t_max);

  GigaamEncoderGraph g;
  if (transcribe_status status = build_and_allocate(s, t_max, batch, masked, "gigaam run", g);
      status != TRANSCRIBE_OK) {
    return status;
  }
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int32_t d = static_cast<std::int32_t>(g.encoded->ne[0]);
  const std::int32_t t2 = static_cast<std::int32_t>(g.encoded->ne[1]);
  // Counts valid encoder frames, not mel frames. Without masks every utterance fills all t2 of
  // them; otherwise each length is derived from its own mel count and capped at t2, so that
  // decoding cannot run past the utterance's slot.
  std::vector<std::int32_t> lengths(features.size(), t2);
  if (masked) {
    for (std::size_t b = 0; b < lengths.size(); ++b) {
      lengths[b] = std::min(t2, stage2_frames(frame_counts[b]));
    }
    // The attention and convolution masks work on encoder frames and take lengths, whereas the two
    // stage masks start from the mel frame counts. Mixing the two units would mask the wrong
    // positions.
    transcribe_fill_pad_mask_additive(g.attn_pad_mask, lengths, t2, batch);
    transcribe_fill_pad_mask_binary(g.conv_pad_mask, lengths, t2, batch);
    fill_stage_mask(g.stage1_mask, frame_counts, 1);
    fill_stage_mask(g.stage2_mask, frame_counts, 2);
  }
  fill_positions(g);
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "gigaam run_batch: graph_compute failed");
  }
  const std::int64_t encode_total = ggml_time_us() - start;
  // Each utterance occupies t2 * d floats whatever its real length, so slots are equally spaced in
  // the output.
  const std::size_t stride = static_cast<std::size_t>(t2) * static_cast<std::size_t>(d);
  s.encoded.resize(stride * features.size());
  ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
  return s.run_batch_sequential(batch, s.encoded.data(), static_cast<std::int64_t>(stride), encode_total,
                                frontend_total, [&](std::int32_t b, const float* slice) {
                                  // Passes the utterance's own length and not t2, so padded frames
                                  // never reach the decoder and yield no tokens.
                                  return decode_and_emit(s, m, slice, lengths[static_cast<std::size_t>(b)], d, b);
                                });
}

}  // namespace

// Tries one shared graph first and falls back to separate runs if features cannot be computed for
// every utterance. In the fallback, failures of single utterances go into batch_records and the
// call itself still returns TRANSCRIBE_OK.
transcribe_status GigaamSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                           std::int32_t n_utterances, const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n_utterances < 1 || model == nullptr ||
      gigaam().backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const GigaamModel& m = gigaam();
  transcribe_dump_init();
  const std::size_t count = static_cast<std::size_t>(n_utterances);
  std::vector<std::vector<float>> features(count);
  std::vector<std::int32_t> frame_counts(count, 0);
  const std::int64_t start = ggml_time_us();
  // Both vectors were sized beforehand and each call writes only the entries of its own index, so
  // the workers need no lock.
  const bool all_ok = transcribe_parallel_for(n_utterances, n_threads, [&](int i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (pcm[u] == nullptr || n_samples[u] < 1) return false;
    std::int32_t frames = 0;
    if (compute_log_mel(m.frontend, pcm[u], n_samples[u], features[u], frames) != TRANSCRIBE_OK || frames < 1) {
      return false;
    }
    frame_counts[u] = frames;
    return true;
  });
  const std::int64_t frontend_total = ggml_time_us() - start;

  if (all_ok) {
    // The shared path does not go through run(), which otherwise gives this warning, so it is
    // given here for each utterance.
    for (std::size_t u = 0; u < count; ++u) warn_beyond_trained_window(m.hparams, n_samples[u]);
    // Dereferencing is valid because n_utterances was checked to be at least 1.
    const std::int32_t t_max = *std::max_element(frame_counts.begin(), frame_counts.end());
    return encode_batch(*this, features, frame_counts, t_max, frontend_total);
  }
  // One bad utterance must not cost the others their result. Features computed above are dropped
  // here, and run() computes them again. Each utterance handled adds one record, so records follow
  // the input order.
  for (std::size_t u = 0; u < count; ++u) {
    if (check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (pcm[u] == nullptr || n_samples[u] < 1) {
      batch_records.emplace_back().status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    // run() can return before its own clear, and without this the snapshot would pick up the text
    // of the preceding utterance.
    clear_result();
    const transcribe_status status = run(pcm[u], n_samples[u], params);
    snapshot_result(batch_records.emplace_back(), status);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
