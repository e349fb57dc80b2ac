// The offline run and the batch run: log-mel features, one encoder graph per utterance or per
// padded batch, and one greedy CTC decode per utterance.
#include "speech-engine/families/medasr/medasr_run.h"

#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/batch/pad_mask_tensor.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/families/medasr/medasr_ctc.h"

#include <algorithm>
#include <numeric>
#include <string>

namespace transcribe::medasr {
namespace {

// Room for tensor and graph records only. The context is opened with no_alloc set, so tensor data
// never counts against these 4 MiB, whatever the audio length.
constexpr std::size_t kComputeCtxBytes = 4u * 1024u * 1024u;
constexpr std::int64_t kStandardFrameMs = 40;

// Frees the previous run's graph records and opens an empty context for the next graph.
// last_logits points into the old context, so it is cleared in the same step; left alone, it would
// dangle. False means ggml gave no context.
bool reset_compute_ctx(MedAsrSession& s) {
  if (s.compute_ctx != nullptr) {
    ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
  }
  s.last_logits = nullptr;
  s.compute_ctx = ggml_init(ggml_init_params{kComputeCtxBytes, nullptr, true});
  return s.compute_ctx != nullptr;
}

// The scheduler is made once per session and reused by later runs, single or batched, so
// kEncoderGraphNodes has to cover the largest graph the builder can make. A failed attempt leaves
// sched null, and the next run tries again.
bool ensure_sched(MedAsrSession& s) {
  if (s.sched != nullptr) return true;
  s.sched = transcribe_new_session_sched(s.compute_backends, s.medasr().backends, kEncoderGraphNodes);
  return s.sched != nullptr;
}

// The features of one utterance, band-major as the front end gives them, turned frame-major.
void transpose_features(const std::vector<float>& band_major, std::int32_t mels, std::int32_t frames, float* out) {
  // With 2 mels and 3 frames, band 1 of frame 0 is read from 1 * 3 + 0 = 3 and written to 0 * 2 +
  // 1 = 1. out must have room for frames x mels floats; zero frames write nothing.
  for (std::int32_t m = 0; m < mels; ++m) {
    for (std::int32_t t = 0; t < frames; ++t) {
      out[static_cast<std::size_t>(t) * static_cast<std::size_t>(mels) + static_cast<std::size_t>(m)] =
          band_major[static_cast<std::size_t>(m) * static_cast<std::size_t>(frames) + static_cast<std::size_t>(t)];
    }
  }
}

// Only logs; the run goes on. A count equal to max_pos_emb is still in range. At 40 ms per encoder
// frame, 1000 frames are reported as 40.0 s. A negative utterance marks the single run, whose
// message carries no index.
void warn_beyond_rope_range(const MedAsrHParams& h, std::int32_t t_enc, std::int32_t utterance) {
  if (t_enc <= h.max_pos_emb) return;
  const double seconds = static_cast<double>(t_enc) * static_cast<double>(ms_per_encoder_frame(h)) / 1000.0;
  if (utterance < 0) {
    transcribe_log(
        TRANSCRIBE_LOG_WARNING,
        "medasr run: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was "
        "trained on; transcription may be degraded past this point. See transcribe_capabilities.max_audio_ms.",
        seconds, t_enc, h.max_pos_emb);
  } else {
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "medasr run: utterance %d: audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this "
                   "model was trained on; transcription may be degraded past this point. See "
                   "transcribe_capabilities.max_audio_ms.",
                   utterance, seconds, t_enc, h.max_pos_emb);
  }
}

// Run after the graph has been computed, and by the single run only; a batch dumps just its
// encoder output. Null entries among the block 0 taps are skipped.
void dump_encoder_taps(const MedAsrEncoderGraph& g) {
  dump_tensor("enc.subsampling.out", g.subsampling_out, "encoder.subsampling");
  for (std::size_t i = 0; i < g.block0_taps.size(); ++i) {
    if (g.block0_taps[i] != nullptr) dump_tensor(kBlock0TapNames[i], g.block0_taps[i], "encoder.block.0");
  }
  for (std::size_t l = 0; l < g.block_outs.size(); ++l) {
    const std::string name = "enc.block." + std::to_string(l) + ".out";
    dump_tensor(name.c_str(), g.block_outs[l], "encoder.block");
  }
  dump_tensor("enc.out_norm.out", g.out_norm_out, "encoder.out_norm");
  dump_tensor("enc.ctc_logits", g.logits, "encoder.ctc_logits");
}

// Copies the output norm to the host and dumps utterance b's slice (b < 0: the whole single run).
void dump_encoder_out(MedAsrSession& s, const MedAsrEncoderGraph& g, std::int32_t batch) {
  const std::int64_t hidden = g.out_norm_out->ne[0];
  const std::int64_t t2 = g.out_norm_out->ne[1];
  s.encoder_out.resize(static_cast<std::size_t>(ggml_nelements(g.out_norm_out)));
  ggml_backend_tensor_get(g.out_norm_out, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  // ggml lists the fastest dimension first, while the dump shape is written slowest first, so the
  // pair is swapped here.
  const std::int64_t shape[2] = {t2, hidden};
  if (batch < 0) {
    dump_host_f32("dec.enc_out", s.encoder_out.data(), hidden * t2, shape, 2, "decoder.enc_out");
    return;
  }
  // Each slice spans all t2 frames of the padded batch, so a shorter utterance's dump also holds
  // its padding frames.
  for (std::int32_t b = 0; b < batch; ++b) {
    const std::string name = "dec.enc_out.b" + std::to_string(b);
    dump_host_f32(name.c_str(), s.encoder_out.data() + static_cast<std::size_t>(b * hidden * t2), hidden * t2, shape, 2,
                  "decoder.enc_out");
  }
}

}  // namespace

std::int64_t token_frame_ms(const MedAsrHParams& h) {
  const std::int64_t ms = ms_per_encoder_frame(h);
  // The fallback also keeps the step at 1 ms or more, so a token's end is later than its start.
  return ms >= 1 ? ms : kStandardFrameMs;
}

// The order is fixed: the old context goes first, then the graph is built in the new one, and only
// then does the scheduler place it. Until this returns TRANSCRIBE_OK the graph's tensors have no
// memory, so fill_encoder_inputs must come after it. After a failure last_logits is null, because
// the reset has already happened.
transcribe_status build_and_allocate(MedAsrSession& s, std::int32_t n_frames, std::int32_t batch, bool padded,
                                     const char* op, MedAsrEncoderGraph& g) {
  const MedAsrModel& m = s.medasr();
  if (!reset_compute_ctx(s)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "medasr run: compute context allocation failed — out of memory. Split long audio into shorter "
                "segments (see transcribe_capabilities.max_audio_ms).");
  }
  g = build_encoder_graph(s.compute_ctx, m.tensors, m.hparams, n_frames, m.backend_name.c_str(), batch, padded);
  if (g.graph == nullptr || g.mel_in == nullptr || g.logits_raw == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "%s: scheduler allocation failed — out of memory. Split long audio into shorter segments (see "
                "transcribe_capabilities.max_audio_ms).",
                op);
  }
  // Drops the scheduler's assignments for the previous graph, whose tensors went with the old
  // context; a new graph can be allocated only after this.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "%s: encoder graph allocation failed — out of memory. Split long audio into shorter segments (see "
                "transcribe_capabilities.max_audio_ms).",
                op);
  }
  return TRANSCRIBE_OK;
}

void fill_encoder_inputs(const MedAsrEncoderGraph& g, const MedAsrModel& m, const std::vector<float>& mel,
                         const std::vector<std::int32_t>& encoder_lengths) {
  // The copy length comes from the graph, not from the vector, so mel must hold at least frames x
  // mels x batch floats for the shape the graph was built with.
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  // Positions count encoder frames, 0 to t2 - 1, and a batch shares this one list.
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.positions->ne[0]));
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  // The graph is rebuilt for each run, so its scale and shift tensors start without values and
  // have to be filled again from the model's host copies. This relies on fuse_batch_norm having
  // filled one vector per block.
  for (std::size_t l = 0; l < g.bn_scale.size(); ++l) {
    ggml_backend_tensor_set(g.bn_scale[l], m.tensors.bn_scale[l].data(), 0, ggml_nbytes(g.bn_scale[l]));
    ggml_backend_tensor_set(g.bn_shift[l], m.tensors.bn_shift[l].data(), 0, ggml_nbytes(g.bn_shift[l]));
  }
  // The batch size is taken from encoder_lengths, so a graph with masks needs one entry per
  // utterance. The single run asks for an unpadded graph and passes an empty list. The two masks
  // go together: the attention mask's presence decides for both.
  if (g.attn_pad_mask != nullptr) {
    const std::int64_t t2 = g.positions->ne[0];
    const std::int64_t batch = static_cast<std::int64_t>(encoder_lengths.size());
    transcribe_fill_pad_mask_additive(g.attn_pad_mask, encoder_lengths, t2, batch);
    transcribe_fill_pad_mask_binary(g.conv_pad_mask, encoder_lengths, t2, batch);
  }
}

// Shared last step of both runs. ids and frames run in parallel: frames[i] is the encoder frame at
// which ids[i] was emitted. n_frames limits the decode, which is how a batch keeps padding out of
// an utterance's text. A decode that yields no ids still gives a valid result, with an empty token
// list.
transcribe_status decode_and_emit(MedAsrSession& session, const MedAsrModel& model, const float* logits,
                                  std::int32_t n_frames, std::int32_t vocab) {
  const std::int64_t start = ggml_time_us();
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> frames;
  ctc_greedy_decode(logits, vocab, n_frames, model.hparams.blank_id, ids, frames);
  // Assigned, not added, so a caller with more time to count must add it after this call.
  session.decode_us = ggml_time_us() - start;
  std::string text = model.tokenizer_.decode(ids.data(), static_cast<std::int32_t>(ids.size()));
  // Removes one leading space at most, and only from the full text; the token texts below keep
  // theirs.
  if (!text.empty() && text.front() == ' ') {
    text.erase(0, 1);
  }
  session.text = std::move(text);
  session.valid = true;
  session.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  session.tokens.clear();
  const std::int64_t step = token_frame_ms(model.hparams);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    transcribe_token& token = session.tokens.emplace_back();
    token.id = ids[i];
    token.text = model.tokenizer_.token_text(ids[i]);
    // A token lasts exactly one encoder frame. With a 40 ms step, a token emitted at frame 5 gets
    // 200 to 240 ms.
    token.t0_ms = static_cast<std::int64_t>(frames[i]) * step;
    token.t1_ms = token.t0_ms + step;
  }
  return TRANSCRIBE_OK;
}

transcribe_status MedAsrSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  (void)params;  // task, timestamps and language change nothing for this family
  // The null test on model has to stay ahead of the medasr() calls, which dereference it.
  if (pcm == nullptr || n_samples < 1 || model == nullptr || medasr().backends.backends.empty() ||
      !medasr().frontend.has_value()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const MedAsrModel& m = medasr();
  if (check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  transcribe_dump_init();

  std::int64_t start = ggml_time_us();
  // Fewer samples than one window give no frame: a refusal of the audio, not of the front end.
  if (n_samples < m.hparams.win_length) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<float> band_major;
  std::int32_t mels = 0;
  std::int32_t t = 0;
  if (const int status =
          m.frontend->compute(pcm, static_cast<std::uint64_t>(n_samples), band_major, mels, t, n_threads);
      status != 0) {
    // The front end reports a plain int whose non-zero values are passed on as transcribe_status
    // codes.
    return static_cast<transcribe_status>(status);
  }
  mel.resize(static_cast<std::size_t>(t) * static_cast<std::size_t>(mels));
  transpose_features(band_major, mels, t, mel.data());
  frontend_us = ggml_time_us() - start;
  // Zero frames pass harmlessly through the transpose above and are refused here, before a graph
  // is built for them.
  if (t < 1) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Serves the warning only; the frame count used for decoding is read from the logits tensor
  // after the compute.
  const std::int32_t t_enc = encoder_frames(m.hparams, t);
  warn_beyond_rope_range(m.hparams, t_enc, -1);

  MedAsrEncoderGraph g;
  if (transcribe_status status = build_and_allocate(*this, t, 1, false, "medasr run", g); status != TRANSCRIBE_OK) {
    return status;
  }
  // No lengths are needed: a lone utterance fills its graph, which was requested without padding.
  fill_encoder_inputs(g, m, mel, {});
  // Dumped before the compute, while the tensor still holds the upload; ggml may reuse an input's
  // memory once later nodes run.
  dump_tensor("mel.in", g.mel_in, "encoder.mel");
  start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr: graph_compute failed");
  }
  encode_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    dump_encoder_taps(g);
    dump_encoder_out(*this, g, -1);
  }
  // Set only after a successful compute. The tensor lives in compute_ctx, so the next
  // build_and_allocate ends its validity.
  last_logits = g.logits_raw;

  // The vocabulary is the fastest dimension, so each frame's scores lie together as one row, the
  // layout decode_and_emit reads.
  const std::int32_t vocab = static_cast<std::int32_t>(g.logits_raw->ne[0]);
  const std::int32_t t2 = static_cast<std::int32_t>(g.logits_raw->ne[1]);
  if (vocab != m.hparams.vocab_size || t2 < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", vocab, t2);
  }
  start = ggml_time_us();
  logits.resize(static_cast<std::size_t>(vocab) * static_cast<std::size_t>(t2));
  ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
  const std::int64_t copy_us = ggml_time_us() - start;
  const transcribe_status status = decode_and_emit(*this, m, logits.data(), t2, vocab);
  // Added after the call because decode_and_emit overwrites decode_us; the copy from the back end
  // thus counts as decode time.
  decode_us += copy_us;
  return status;
}

namespace {

// Encodes all utterances in one graph padded to t_max frames, then decodes each from its own slice
// of the logits. Expects every entry of features to be filled and each frame count to lie between
// 1 and t_max, which run_batch ensures before calling.
transcribe_status encode_batch(MedAsrSession& s, const std::vector<std::vector<float>>& features,
                               const std::vector<std::int32_t>& frame_counts, std::int32_t t_max,
                               std::int64_t frontend_total) {
  const MedAsrModel& m = s.medasr();
  const std::int32_t batch = static_cast<std::int32_t>(features.size());
  const std::size_t mels = static_cast<std::size_t>(m.hparams.num_mels);
  // Counts of {98, 98} need no masks; {98, 60} do, because the second utterance ends early.
  const bool padded = std::any_of(frame_counts.begin(), frame_counts.end(), [&](std::int32_t n) { return n != t_max; });
  const std::size_t block = static_cast<std::size_t>(t_max) * mels;
  // assign clears the whole buffer, so the tails are zero and nothing remains from an earlier run.
  // With 128 mels and t_max 98 a block is 12544 floats; a 60-frame utterance leaves its last 38 x
  // 128 = 4864 at zero.
  s.mel.assign(block * features.size(), 0.0f);
  for (std::size_t b = 0; b < features.size(); ++b) {
    transpose_features(features[b], m.hparams.num_mels, frame_counts[b], s.mel.data() + b * block);
  }

  MedAsrEncoderGraph g;
  if (transcribe_status status = build_and_allocate(s, t_max, batch, padded, "medasr run", g);
      status != TRANSCRIBE_OK) {
    return status;
  }
  const std::int32_t t2 = static_cast<std::int32_t>(g.logits_raw->ne[1]);
  std::vector<std::int32_t> lengths(features.size());
  for (std::size_t b = 0; b < features.size(); ++b) {
    // The utterance's own length in encoder frames, not the padded t2. It sets the masks now and
    // the end of the decode later.
    lengths[b] = encoder_frames(m.hparams, frame_counts[b]);
    warn_beyond_rope_range(m.hparams, lengths[b], static_cast<std::int32_t>(b));
  }
  fill_encoder_inputs(g, m, s.mel, lengths);
  // The back ends belong to the model, so this thread count reaches beyond this session.
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "medasr run_batch: graph_compute failed");
  }
  const std::int64_t encode_total = ggml_time_us() - start;
  if (transcribe_dump_enabled()) {
    dump_encoder_out(s, g, batch);
  }
  s.last_logits = g.logits_raw;
  const std::int32_t vocab = static_cast<std::int32_t>(g.logits_raw->ne[0]);
  if (vocab != m.hparams.vocab_size || t2 < 1) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.logits.resize(static_cast<std::size_t>(ggml_nelements(g.logits_raw)));
  ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
  // Distance in floats between two utterances' logits, padding frames included: with 512 tokens
  // and t2 = 24, utterance 1 starts at 12288.
  const std::int64_t stride = static_cast<std::int64_t>(vocab) * t2;
  return s.run_batch_sequential(batch, s.logits.data(), stride, encode_total, frontend_total,
                                [&](std::int32_t b, const float* slice) {
                                  return decode_and_emit(s, m, slice, lengths[static_cast<std::size_t>(b)], vocab);
                                });
}

}  // namespace

// Computes all features first, then takes one of two ways. If every utterance yields at least one
// encoder frame, they share one padded graph; if even one does not, all are run singly, so a bad
// utterance gets its own error and the others still get their text.
transcribe_status MedAsrSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                           std::int32_t n_utterances, const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n_utterances < 1 || model == nullptr ||
      medasr().backends.backends.empty() || !medasr().frontend.has_value()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const MedAsrModel& m = medasr();
  transcribe_dump_init();
  const std::size_t count = static_cast<std::size_t>(n_utterances);
  std::vector<std::vector<float>> features(count);
  std::vector<std::int32_t> frame_counts(count, 0);
  const std::int64_t start = ggml_time_us();
  // Each call writes only its own slots of features and frame_counts, so no lock is needed. The
  // threads are spent across utterances, hence the single thread given to each front-end call.
  const bool all_ok = transcribe_parallel_for(n_utterances, n_threads, [&](int i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (pcm[u] == nullptr || n_samples[u] < 1) return false;
    std::int32_t mels = 0;
    std::int32_t frames = 0;
    // An utterance too short to leave an encoder frame goes down the one-by-one road, where it
    // is refused as a run of its own would be.
    if (m.frontend->compute(pcm[u], static_cast<std::uint64_t>(n_samples[u]), features[u], mels, frames, 1) != 0 ||
        frames < 1 || encoder_frames(m.hparams, frames) < 1) {
      return false;
    }
    frame_counts[u] = frames;
    return true;
  });
  // Wall time for the whole batch. On the one-by-one way each run that gets through its front end
  // replaces it with its own time.
  frontend_us = ggml_time_us() - start;

  if (all_ok) {
    const std::int32_t t_max = *std::max_element(frame_counts.begin(), frame_counts.end());
    return encode_batch(*this, features, frame_counts, t_max, frontend_us);
  }
  // The features gathered above are not used here; run computes them again from the samples. An
  // abort returns at once and leaves the records already added in place.
  for (std::size_t u = 0; u < count; ++u) {
    if (check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (pcm[u] == nullptr || n_samples[u] < 1) {
      // A refused utterance still gets a record, so records stay in step with the input order.
      batch_records.emplace_back().status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    // run can return before it writes a result, so without this the snapshot of a failed utterance
    // would carry the previous one's text and tokens.
    clear_result();
    const transcribe_status status = run(pcm[u], n_samples[u], params);
    snapshot_result(batch_records.emplace_back(), status);
  }
  // Per-utterance failures are found in the records; the call itself still reports success.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::medasr
