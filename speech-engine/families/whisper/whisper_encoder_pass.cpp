/*
 * Runs mel features through the encoder graph and keeps the result in a tensor that outlives the
 * graph. run_encoder rebuilds the graph description in the session's compute context, appends a
 * copy into session.enc_out, has the scheduler allocate the graph, uploads the features and then
 * computes. The scheduler, the compute context and enc_out stay on the session between runs and
 * are made again only when missing or, for the last two, when their size does not fit. The order
 * is fixed: graph tensors have no memory before allocation, and intermediates have no values to
 * dump before the compute.
 */
#include "speech-engine/families/whisper/whisper_encoder_pass.h"

#include "speech-engine/core/compute/contained_release.h"
#include "speech-engine/core/compute/session_backends.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/whisper/whisper_graph_dump.h"
#include "speech-engine/families/whisper/whisper_graphs.h"

#include "ggml-alloc.h"

namespace transcribe::whisper {
namespace {

constexpr std::size_t kEncoderCtxBytes = 8u * 1024u * 1024u;
// Equal to kStepBatchedGraphNodes, the largest node limit in whisper_graphs.h, and twice
// kEncoderGraphNodes; the scheduler stays on the session after this pass.
constexpr std::size_t kSchedulerGraphSize = 16384;

void add_perf(WhisperSession& session, std::size_t slot, std::int64_t elapsed_us) {
  session.perf[slot].total_us += elapsed_us;
  session.perf[slot].count += 1;
}

// Clears the pointers and both recorded sizes along with the memory, so the next run_encoder sees
// a null enc_out and makes a new one instead of writing through a stale pointer.
void free_enc_out(WhisperSession& session) {
  transcribe_free_buffer(session.enc_out_buf);
  session.enc_out_buf = nullptr;
  if (session.enc_out_ctx != nullptr) {
    ggml_free(session.enc_out_ctx);
    session.enc_out_ctx = nullptr;
  }
  session.enc_out = nullptr;
  session.enc_out_ne0 = 0;
  session.enc_out_ne1 = 0;
}

bool make_enc_out(WhisperSession& session, const WhisperModel& model, std::int64_t ne0, std::int64_t ne1) {
  free_enc_out(session);
  // Room for one tensor's metadata. The last field is no_alloc, so the data lives in the backend
  // buffer allocated below. A context of its own keeps enc_out alive when compute_ctx is reset for
  // the next graph.
  ggml_init_params params{ggml_tensor_overhead() + 256, nullptr, true};
  session.enc_out_ctx = ggml_init(params);
  if (session.enc_out_ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  session.enc_out = ggml_new_tensor_2d(session.enc_out_ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(session.enc_out, "enc_out");
  session.enc_out_buf = ggml_backend_alloc_ctx_tensors(session.enc_out_ctx, model.primary_backend);
  if (session.enc_out_buf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    free_enc_out(session);
    return false;
  }
  // Recorded only once the buffer exists; run_encoder compares these to decide whether enc_out can
  // be reused.
  session.enc_out_ne0 = static_cast<std::int32_t>(ne0);
  session.enc_out_ne1 = static_cast<std::int32_t>(ne1);
  return true;
}

void dump_encoder(const WhisperEncoderGraph& g) {
  dump_graph_stages({{g.mel_in, "enc.mel.in", "encoder.mel"},
                     {g.conv1_out, "enc.conv1.out", "encoder.conv1"},
                     {g.conv2_out, "enc.conv2.out", "encoder.conv2"},
                     {g.pos_emb, "enc.pos_emb", "encoder.pos_emb"},
                     {g.embed_out, "enc.embed.out", "encoder.embed"}},
                    g.block_outs, "enc", "encoder", {{g.final, "enc.final", "encoder.final"}});
}

}  // namespace

// Reset and replacement both invalidate every tensor and graph made earlier in this context, so no
// pointer into it may be kept across a call. A larger context is kept as it is: one of 16 MiB
// serves a request for 8 MiB.
bool ensure_compute_ctx(WhisperSession& session, std::size_t bytes) {
  if (session.compute_ctx != nullptr && session.compute_ctx_size >= bytes) {
    ggml_reset(session.compute_ctx);
    return true;
  }
  if (session.compute_ctx != nullptr) {
    ggml_free(session.compute_ctx);
    // Cleared before ggml_init, so a failure leaves no dangling pointer and a later call simply
    // tries again.
    session.compute_ctx = nullptr;
    session.compute_ctx_size = 0;
  }
  ggml_init_params params{bytes, nullptr, true};
  session.compute_ctx = ggml_init(params);
  if (session.compute_ctx == nullptr) {
    return false;
  }
  session.compute_ctx_size = bytes;
  return true;
}

transcribe_status run_encoder(WhisperSession& session, const WhisperModel& model, const float* mel, std::int32_t n_mels,
                              std::int32_t n_mel_frames, bool dump, std::int32_t& out_n_enc) {
  std::int64_t start = ggml_time_us();
  if (!ensure_compute_ctx(session, kEncoderCtxBytes)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ensure_compute_ctx (encoder) failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The features must fill the graph's input exactly; anything else would read past the caller's
  // buffer or leave part of the input unset.
  if (mel == nullptr || n_mels != model.hparams.enc_num_mel_bins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: encoder input has %d mel bins, model expects %d", n_mels,
                   model.hparams.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  WhisperEncoderGraph g =
      build_encoder(session.compute_ctx, model.tensors, model.hparams, n_mel_frames, session.flash_enc);
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const std::int64_t ne0 = g.out->ne[0];
  const std::int64_t ne1 = g.out->ne[1];
  // Windows of equal length give the same shape and reuse the buffer, overwriting the previous
  // result; another length frees it first.
  if (session.enc_out == nullptr || session.enc_out_ne0 != ne0 || session.enc_out_ne1 != ne1) {
    if (!make_enc_out(session, model, ne0, ne1)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: enc_out_init failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // The copy is the graph's last node. Without it the result would exist only in scheduler memory,
  // which the next reset and allocation may hand to another graph.
  ggml_tensor* target = ggml_view_2d(session.compute_ctx, session.enc_out, ne0, ne1, session.enc_out->nb[1], 0);
  ggml_build_forward_expand(g.graph, ggml_cpy(session.compute_ctx, g.out, target));
  add_perf(session, kPerfEncoderBuild, ggml_time_us() - start);

  if (session.sched == nullptr) {
    session.sched = transcribe_new_session_sched(session.compute_backends, model.backends, kSchedulerGraphSize);
    if (session.sched == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Applied here only when the scheduler is created; later runs reuse it as it stands.
    transcribe_set_n_threads(session.sched, session.n_threads);
  }

  start = ggml_time_us();
  // Drops the previous graph's allocation and backend assignments, which must be gone before
  // another graph is allocated.
  ggml_backend_sched_reset(session.sched);
  if (!ggml_backend_sched_alloc_graph(session.sched, g.graph)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Possible only after allocation, which gives mel_in its memory. The factors are widened before
  // multiplying, so the product is not formed in 32 bits: 3000 frames of 80 bins are 3000 * 80 * 4
  // = 960000 bytes.
  ggml_backend_tensor_set(g.mel_in, mel, 0,
                          static_cast<std::size_t>(n_mel_frames) * static_cast<std::size_t>(n_mels) * sizeof(float));
  add_perf(session, kPerfEncoderAlloc, ggml_time_us() - start);

  start = ggml_time_us();
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  add_perf(session, kPerfEncoderCompute, ggml_time_us() - start);

  if (dump) {
    dump_encoder(g);
  }
  // Set only on success; 3000 mel frames give 1500 here.
  session.n_enc_frames = static_cast<std::int32_t>(ne1);
  out_n_enc = session.n_enc_frames;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
