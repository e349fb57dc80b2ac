// The single run and the batch run: host features, one encoder graph per utterance or per padded
// batch whose output is the CTC log-probability matrix, and one collapse per utterance.
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/batch/pad_mask_tensor.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"
#include "speech-engine/families/sensevoice/sensevoice_encoder_graph.h"
#include "speech-engine/families/sensevoice/sensevoice_model.h"
#include "speech-engine/families/sensevoice/sensevoice_try.h"

#include <algorithm>
#include <string>

namespace transcribe::sensevoice {
namespace {

// Room for tensor and graph descriptions only, as the context is opened without data allocation.
// The need follows the number of graph nodes, not the length of the audio.
constexpr std::size_t kComputeCtxBytes = 8u * 1024u * 1024u;
// Rows of the event and emotion queries, fixed for every run.
constexpr std::int32_t kEventEmoRows[2] = {1, 2};

// Frees the previous graph together with its context, so tensor pointers kept in an earlier
// SenseVoiceEncoderGraph are invalid after this call. On failure the context stays null, which the
// session's destructor accepts.
bool reset_compute_ctx(SenseVoiceSession& s) {
  if (s.compute_ctx != nullptr) {
    ggml_free(s.compute_ctx);
    s.compute_ctx = nullptr;
  }
  s.compute_ctx = ggml_init(ggml_init_params{kComputeCtxBytes, nullptr, true});
  return s.compute_ctx != nullptr;
}

// The scheduler is kept for the session's lifetime. It is sized by the fixed node limit
// kEncoderGraphNodes, so a longer input or a larger batch needs no new one.
bool ensure_sched(SenseVoiceSession& s) {
  if (s.sched != nullptr) return true;
  s.sched = transcribe_new_session_sched(s.compute_backends, s.sensevoice().backends, kEncoderGraphNodes);
  return s.sched != nullptr;
}

// `utterance` is -1 for a single run.
void warn_beyond_trained_window(const SenseVoiceHParams& h, std::int32_t n_samples, std::int32_t utterance) {
  if (h.sample_rate < 1) return;
  // Widened before the multiplication, because 32 bits would overflow above 2147483 samples, about
  // 134 s at 16 kHz. The division rounds down: 480015 samples still count as 30000 ms and pass
  // silently, while 480016 give 30001 ms and the warning.
  const std::int64_t ms = static_cast<std::int64_t>(n_samples) * 1000 / h.sample_rate;
  if (ms <= kTrainedWindowMs) return;
  const int seconds = static_cast<int>(kTrainedWindowMs / 1000);
  const double audio_s = static_cast<double>(ms) / 1000.0;
  if (utterance < 0) {
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may "
                   "degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. with "
                   "VAD). See transcribe_capabilities.max_audio_ms.",
                   audio_s, seconds, seconds);
  } else {
    transcribe_log(TRANSCRIBE_LOG_WARNING,
                   "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained on; "
                   "accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s segments "
                   "(e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
                   utterance, audio_s, seconds, seconds);
  }
}

// A fresh graph context, the graph, the scheduler and the allocation, shared by both runs.
transcribe_status build_and_allocate(SenseVoiceSession& s, std::int32_t n_frames, std::int32_t batch, bool masked,
                                     SenseVoiceEncoderGraph& g) {
  const SenseVoiceModel& m = s.sensevoice();
  // The old context goes before the new graph is built, so one session never holds the
  // descriptions of two graphs.
  if (!reset_compute_ctx(s)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "sensevoice run: compute context allocation failed — out of memory. Split long audio into shorter "
                "segments (see transcribe_capabilities.max_audio_ms).");
  }
  g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, n_frames, batch, masked);
  if (g.graph == nullptr || g.output == nullptr || g.features == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "sensevoice run: scheduler allocation failed — out of memory. Split long audio into shorter segments "
                "(see transcribe_capabilities.max_audio_ms).");
  }
  // Drops the assignments made for the previous graph, whose tensors no longer exist. The graph's
  // input tensors have memory only after the allocation that follows, so callers must upload
  // features, queries and masks after this function, not before.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "sensevoice run: encoder graph allocation failed — out of memory. Split long audio into shorter "
                "segments (see transcribe_capabilities.max_audio_ms).");
  }
  return TRANSCRIBE_OK;
}

// The query rows and the position table; one set of rows serves every utterance of a batch.
transcribe_status upload_queries(SenseVoiceSession& s, const SenseVoiceEncoderGraph& g,
                                 const transcribe_run_params* params, std::int32_t n_positions) {
  const SenseVoiceHParams& h = s.sensevoice().hparams;
  // Absent parameters act like the defaults: a null language selects the auto row, and an itn of 0
  // selects the woitn row.
  const std::int32_t lid = language_query_id(h, params != nullptr ? params->language : nullptr);
  const std::int32_t textnorm = textnorm_query_id(h, params != nullptr ? params->itn : 0);
  // These three uploads are row numbers for the query embedding table, not embeddings. The graph
  // looks the rows up itself.
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof(lid));
  ggml_backend_tensor_set(g.event_emo_idx, kEventEmoRows, 0, sizeof(kEventEmoRows));
  ggml_backend_tensor_set(g.textnorm_idx, &textnorm, 0, sizeof(textnorm));
  if (g.positions == nullptr || ggml_graph_get_tensor(g.graph, "pe.in") == nullptr) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "sensevoice run: pe.in not found in graph");
  }
  // The table has to cover the query frames too, so both callers pass their feature frames plus
  // kPrefixFrames. With 100 feature rows and four query frames that makes 104 positions. The
  // vector stays in the session, so its storage can serve the next run.
  sinusoid_pos_enc(s.positions, h.d_input, n_positions);
  ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Call this after compute, as the intermediate tensors have no values before it. Taps that the
// graph left null are skipped, and the others are written under their own graph names.
void dump_encoder_taps(const SenseVoiceEncoderGraph& g) {
  auto dump = [](ggml_tensor* t, const char* stage) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
  };
  if (g.features != nullptr) dump_tensor("frontend.fbank.lfr.cmvn.out", g.features, "frontend.lfr.cmvn");
  dump(g.lid_emb, "encoder.prefix.lid");
  dump(g.event_emo_emb, "encoder.prefix.event_emo");
  dump(g.textnorm_emb, "encoder.prefix.textnorm");
  dump(g.with_prefix, "encoder.input.with_prefix");
  dump(g.embed_out, "encoder.embed.pos_added");
  dump(g.encoders0_out, "encoder.encoders0.0");
  dump(g.encoders_first_out, "encoder.encoders.0");
  dump(g.encoders_mid_out, "encoder.encoders.mid");
  dump(g.encoders_last_out, "encoder.encoders.last");
  dump(g.after_norm_out, "encoder.after_norm");
  dump(g.tp_first_out, "encoder.tp_encoders.0");
  dump(g.tp_mid_out, "encoder.tp_encoders.mid");
  dump(g.tp_last_out, "encoder.tp_encoders.last");
  dump(g.tp_norm_out, "encoder.tp_norm");
  dump(g.logits, "ctc.logits.raw");
  dump(g.output, "ctc.log_probs");
}

// Waits for the graph to finish, so the output can be read as soon as this returns. encode_us
// covers the graph alone, without building or uploading, and is written only on success.
transcribe_status compute(SenseVoiceSession& s, const SenseVoiceEncoderGraph& g, const char* op) {
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s: graph compute failed (%d)", op, static_cast<int>(status));
  }
  s.encode_us = ggml_time_us() - start;
  return TRANSCRIBE_OK;
}

// The model pointer is tested first because sensevoice() dereferences it. The front end is the
// last part a load sets, so finding it present means the load went through.
bool usable(const SenseVoiceSession& s) {
  return s.model != nullptr && !s.sensevoice().backends.backends.empty() && s.sensevoice().frontend != nullptr;
}

}  // namespace

transcribe_status SenseVoiceSession::run(const float* pcm, std::int32_t n_samples,
                                         const transcribe_run_params& params) {
  return run_one(pcm, n_samples, &params);
}

transcribe_status SenseVoiceSession::run_one(const float* pcm, std::int32_t n_samples,
                                             const transcribe_run_params* params) {
  if (pcm == nullptr || n_samples <= 0 || !usable(*this)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Asked before the result is cleared, so a call that is aborted or refused here leaves the
  // previous result in place.
  if (check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  const SenseVoiceModel& m = sensevoice();
  transcribe_dump_init();
  clear_result();
  // Zeroed up front so that a run failing halfway does not report the times of an earlier one.
  frontend_us = encode_us = decode_us = 0;
  warn_beyond_trained_window(m.hparams, n_samples, -1);

  const std::int64_t start = ggml_time_us();
  const std::int32_t n_lfr = compute_fbank(*m.frontend, pcm, static_cast<std::uint64_t>(n_samples), features);
  frontend_us = ggml_time_us() - start;
  // A clip too short to fill one feature row stops here, before any graph is built. The earlier
  // result is already cleared by then.
  if (n_lfr < 1) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
  }

  SenseVoiceEncoderGraph g;
  // One utterance has no padding, so the graph is built without masks.
  SENSEVOICE_TRY(build_and_allocate(*this, n_lfr, 1, false, g));
  ggml_backend_tensor_set(g.features, features.data(), 0, features.size() * sizeof(float));
  SENSEVOICE_TRY(upload_queries(*this, g, params, n_lfr + kPrefixFrames));
  dump_tensor("frontend.in", g.features, "frontend.in");
  SENSEVOICE_TRY(compute(*this, g, "sensevoice run"));
  if (transcribe_dump_enabled()) dump_encoder_taps(g);

  const std::int32_t vocab = m.hparams.vocab_size;
  const std::int32_t n_frames = n_lfr + kPrefixFrames;
  // One row of vocab values per frame, query frames included, so frame f starts at f x vocab. The
  // size comes from the tokenizer's count and has to match the width of the graph's output,
  // because the copy below takes exactly this many floats.
  log_probs.resize(static_cast<std::size_t>(n_frames) * static_cast<std::size_t>(vocab));
  ggml_backend_tensor_get(g.output, log_probs.data(), 0, log_probs.size() * sizeof(float));
  return ctc_decode_result(*this, m, params, log_probs.data(), n_frames, vocab,
                           params != nullptr ? params->language : nullptr, n_samples);
}

namespace {

// Encodes all utterances in one graph padded to the longest, then collapses them one after
// another. Needs at least one utterance and a length above zero for each; run_batch checks both
// before it calls. A failure in here ends the whole batch, unlike the one-by-one path in
// run_batch.
transcribe_status encode_batch(SenseVoiceSession& s, const std::int32_t* n_samples,
                               const std::vector<std::vector<float>>& features,
                               const std::vector<std::int32_t>& lengths, const transcribe_run_params* params,
                               std::int64_t frontend_total) {
  const SenseVoiceModel& m = s.sensevoice();
  const std::int32_t batch = static_cast<std::int32_t>(features.size());
  const std::int32_t t_max = *std::max_element(lengths.begin(), lengths.end());
  // Equal lengths need no masks, so lengths of 50 and 50 use the plain graph while 50 and 30 use
  // the masked one.
  const bool padded = std::any_of(lengths.begin(), lengths.end(), [&](std::int32_t n) { return n != t_max; });
  for (std::int32_t i = 0; i < batch; ++i) warn_beyond_trained_window(m.hparams, n_samples[i], i);

  // Utterance i's rows start at i x T_max rows; the rows after its own stay zero.
  const std::size_t row = static_cast<std::size_t>(m.hparams.d_input);
  std::vector<float> packed(static_cast<std::size_t>(batch) * static_cast<std::size_t>(t_max) * row, 0.0f);
  for (std::size_t i = 0; i < features.size(); ++i) {
    // With T_max 50 and rows of 4 values, utterance 1 starts at 1 x 50 x 4 = 200.
    std::copy(features[i].begin(), features[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * t_max * row));
  }
  SenseVoiceEncoderGraph g;
  SENSEVOICE_TRY(build_and_allocate(s, t_max, batch, padded, g));
  ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
  const std::int32_t tq = t_max + kPrefixFrames;
  SENSEVOICE_TRY(upload_queries(s, g, params, tq));
  std::vector<std::int32_t> frames(lengths);
  // The query frames stand in front of each utterance and are real frames, so they count as
  // unmasked. Lengths of 50 and 30 become 54 and 34 of tq = 54.
  for (std::int32_t& n : frames) n += kPrefixFrames;
  // Both masks describe the same valid lengths in two forms, one for the attention and one for the
  // convolution. They are filled only here, as the graph was asked for masks only when padded is
  // true.
  if (padded) {
    transcribe_fill_pad_mask_additive(g.attn_pad_mask, frames, tq, batch);
    transcribe_fill_pad_mask_binary(g.conv_pad_mask, frames, tq, batch);
  }
  SENSEVOICE_TRY(compute(s, g, "sensevoice run_batch"));
  // The time of the whole batch, not of one utterance.
  const std::int64_t encode_total = s.encode_us;

  const std::int32_t vocab = m.hparams.vocab_size;
  // Counted in floats and over the padded length, so the rows of utterance i start at i x stride.
  // Using an utterance's own length here would shift every later one.
  const std::int64_t stride = static_cast<std::int64_t>(tq) * vocab;
  s.log_probs.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(batch));
  ggml_backend_tensor_get(g.output, s.log_probs.data(), 0, s.log_probs.size() * sizeof(float));
  const char* language = params != nullptr ? params->language : nullptr;
  return s.run_batch_sequential(
      batch, s.log_probs.data(), stride, encode_total, frontend_total, [&](std::int32_t i, const float* rows) {
        // Only the utterance's own frames are dumped and collapsed. The rows after them come from
        // padding and could otherwise add tokens that were never spoken.
        const std::int32_t n = frames[static_cast<std::size_t>(i)];
        if (transcribe_dump_enabled()) {
          const std::string name = "ctc.log_probs.b" + std::to_string(i);
          const std::int64_t shape[2] = {n, vocab};
          dump_host_f32(name.c_str(), rows, static_cast<std::int64_t>(n) * vocab, shape, 2, "ctc.log_probs");
        }
        // The sample count is the utterance's own, so its segment ends at its real duration and
        // not at that of the longest one.
        return ctc_decode_result(s, m, params, rows, n, vocab, language, n_samples[i]);
      });
}

}  // namespace

transcribe_status SenseVoiceSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                               std::int32_t n_utterances, const transcribe_run_params& params) {
  if (pcm == nullptr || n_samples == nullptr || n_utterances <= 0 || !usable(*this)) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const SenseVoiceModel& m = sensevoice();
  transcribe_dump_init();
  batch_records.clear();
  const std::size_t count = static_cast<std::size_t>(n_utterances);
  std::vector<std::vector<float>> features(count);
  std::vector<std::int32_t> lengths(count, 0);
  const std::int64_t start = ggml_time_us();
  // Workers share the front end but write only to slot u of two vectors sized beforehand, so they
  // need no lock. A false return marks the batch as unfit for the shared graph.
  const bool all_ok = transcribe_parallel_for(n_utterances, n_threads, [&](int i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (pcm[u] == nullptr || n_samples[u] <= 0) return false;
    lengths[u] = compute_fbank(*m.frontend, pcm[u], static_cast<std::uint64_t>(n_samples[u]), features[u]);
    return lengths[u] > 0;
  });
  const std::int64_t frontend_total = ggml_time_us() - start;
  if (all_ok) {
    return encode_batch(*this, n_samples, features, lengths, &params, frontend_total);
  }
  // Reached when at least one utterance is unusable. Each is then run on its own with its features
  // computed again, so one bad input does not cost the others their results.
  for (std::size_t u = 0; u < count; ++u) {
    if (check_abort()) {
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (pcm[u] == nullptr || n_samples[u] <= 0) {
      // A refused input still gets a record, which keeps record u in step with pcm[u]. Passing it
      // to run_one would not do: that returns before clearing the result, and the snapshot would
      // pick up the previous utterance's text.
      batch_records.emplace_back().status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    const transcribe_status status = run_one(pcm[u], n_samples[u], &params);
    // The snapshot has to be taken now, since the next run_one clears the session's result.
    snapshot_result(batch_records.emplace_back(), status);
  }
  // This path succeeds even when single utterances failed; callers find those failures in the
  // status of each record.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
