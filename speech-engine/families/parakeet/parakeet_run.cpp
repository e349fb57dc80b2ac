// The offline run and the batch run: log-mel features, one encoder graph per utterance or per
// batch, one decode per utterance.
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/batch/pack_padded_batch.h"
#include "speech-engine/core/batch/pad_mask_tensor.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/threads/parallel_for.h"
#include "speech-engine/families/parakeet/parakeet_encoder_graph.h"
#include "speech-engine/families/parakeet/parakeet_inputs.h"
#include "speech-engine/families/parakeet/parakeet_model.h"
#include "speech-engine/families/parakeet/parakeet_result.h"
#include "speech-engine/families/parakeet/parakeet_session_compute.h"

#include "ggml-alloc.h"

#include <algorithm>
#include <string>

namespace transcribe::parakeet {
namespace {

// Room for tensor and graph descriptors only; tensor data is allocated later by the scheduler.
constexpr std::size_t kComputeCtxBytes = 4u * 1024u * 1024u;

// Positional table, chunked mask and prompt one-hot of a built graph. `op` begins the messages.
transcribe_status fill_common_inputs(ParakeetSession& s, const EncoderGraph& g, std::int64_t t_enc, std::int64_t batch,
                                     const char* language, const char* op) {
  const ParakeetHParams& h = s.parakeet().hparams;
  // Goes first because it is the one input that can be refused, for instance for an unknown
  // language.
  if (transcribe_status status = fill_prompt_input(s, g, t_enc, batch, language, op); status != TRANSCRIBE_OK) {
    return status;
  }
  // A null tensor means the graph was built without that input. The table length is read from the
  // tensor itself, so the upload matches what the graph expects.
  if (g.pos_emb != nullptr) {
    relative_positions(h, g.pos_emb->ne[1], s.inv_freq, s.pos_buf);
    set_input(g.pos_emb, s.pos_buf);
  }
  if (g.chunked_mask != nullptr) {
    set_input(g.chunked_mask, chunked_attention_mask(h, t_enc));
  }
  return TRANSCRIBE_OK;
}

// Must run after the graph has been computed, since it reads tensor contents. Null taps are
// skipped.
void dump_encoder_taps(const EncoderGraph& g) {
  const std::pair<ggml_tensor*, const char*> taps[] = {{g.pre_encode_out, "enc.pre_encode.out"},
                                                       {g.block0_after_ff1, "enc.block.0.after_ff1"},
                                                       {g.block0_after_attn, "enc.block.0.after_attn"},
                                                       {g.block0_after_conv, "enc.block.0.after_conv"},
                                                       {g.block0_after_ff2, "enc.block.0.after_ff2"},
                                                       {g.block0_out, "enc.block.0.out"},
                                                       {g.final, "enc.final"},
                                                       {g.prompted, "enc.prompted"}};
  for (const auto& [tensor, name] : taps) {
    if (tensor != nullptr) dump_tensor(name, tensor, "encoder");
  }
  // These two blocks have no fixed position, so their names are made from the index the graph
  // reports.
  for (const auto& [tensor, index] : {std::pair{g.mid_out, g.mid_index}, std::pair{g.last_out, g.last_index}}) {
    if (tensor != nullptr) {
      const std::string name = "enc.block." + std::to_string(index) + ".out";
      dump_tensor(name.c_str(), tensor, "encoder");
    }
  }
}

// Utterance features of a batch run.
struct BatchFeatures {
  // Each vector has one slot per utterance, and a worker writes only to the slot of its own
  // utterance, so no lock is needed.
  std::vector<std::vector<float>> mel;
  std::vector<std::int32_t> frames;
  std::vector<std::int32_t> bins;
  // Holds char rather than bool because vector<bool> packs several flags into one word, and
  // workers writing neighbouring flags would then race.
  std::vector<char> ok;
};

}  // namespace

// Runs one utterance from samples to result: features, graph, allocation, upload, compute, copy to
// host, decode. Every stage returns early on failure, and the result was cleared before the first
// of them.
transcribe_status ParakeetSession::run(const float* pcm, std::int32_t n_samples, const transcribe_run_params& params) {
  const ParakeetModel& m = parakeet();
  const ParakeetHParams& h = m.hparams;
  // Checked before clear_result, so a call with bad arguments leaves the previous result in place.
  if (pcm == nullptr || n_samples <= 0 || m.backends.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  clear_result();
  if (check_abort()) {
    return TRANSCRIBE_ERR_ABORTED;
  }
  transcribe_dump_init();
  if (!m.frontend) {
    return fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet run: model has no MelFrontend (load skipped?)");
  }
  std::int64_t start = ggml_time_us();
  std::int32_t n_mels = 0;
  std::int32_t n_frames = 0;
  if (const int status = m.frontend->compute(pcm, static_cast<std::uint64_t>(n_samples), mel, n_mels, n_frames, 0);
      status != 0) {
    return fail(status, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_str(status));
  }
  frontend_us += ggml_time_us() - start;

  // Frees the previous graph's descriptors, so a tensor pointer kept from an earlier run must not
  // be used after this.
  if (!reset_compute_ctx(*this, kComputeCtxBytes)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: ggml_init for compute_ctx failed");
  }
  // One utterance has no padding, so the graph is built for a batch of 1 and without padding
  // masks.
  EncoderGraph g = build_encoder_graph(compute_ctx, m.tensors, h, n_frames, kv_precision_code(precision),
                                       m.backend_name.c_str(), nullptr, 1, false);
  if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(*this)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: ggml_backend_sched_new failed");
  }
  // The scheduler outlives single graphs, so its earlier assignment is dropped before it allocates
  // this one. Uploads have to wait until allocation, because the tensors come from a metadata-only
  // context and have no storage before it.
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: ggml_backend_sched_alloc_graph failed");
  }
  // Restarted here so that encode_us covers uploads and compute but not graph building or
  // allocation.
  start = ggml_time_us();
  set_input(g.mel_in, mel);
  if (transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {n_mels, n_frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<std::int64_t>(mel.size()), shape, 2, "encoder.mel");
  }
  // ggml puts the fastest-varying dimension first: ne[0] is the width of a row and ne[1] the
  // number of encoder frames.
  const std::int64_t t_enc = g.enc_out->ne[1];
  if (transcribe_status status = fill_common_inputs(*this, g, t_enc, 1, params.language, "parakeet run");
      status != TRANSCRIBE_OK) {
    return status;
  }
  transcribe_set_n_threads(sched, n_threads);
  // This call returns when the graph has finished, so the time taken below is complete and the
  // outputs can be read.
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: ggml_backend_sched_graph_compute failed (%d)",
                static_cast<int>(status));
  }
  encode_us = ggml_time_us() - start;
  // Zeroed so that a failure before decoding doesn't report the decode time of an earlier run.
  decode_us = 0;
  if (transcribe_dump_enabled()) dump_encoder_taps(g);

  const std::int64_t d = g.enc_out->ne[0];
  if (d <= 0 || t_enc <= 0) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run: encoder output has degenerate shape [%d, %d]",
                static_cast<int>(d), static_cast<int>(t_enc));
  }
  enc_out = g.enc_out;
  enc_host.resize(static_cast<std::size_t>(d * t_enc));
  // The output may live in device memory, while the decoders read host floats. The copy is t_enc
  // consecutive rows of d values.
  ggml_backend_tensor_get(g.enc_out, enc_host.data(), 0, enc_host.size() * sizeof(float));
  // With a prompt there are two outputs to dump. g.final takes the plain name here and the rows
  // the decoder reads take the prompted one, so neither replaces the other. Without a prompt the
  // null name below makes decode_and_build use the plain name.
  if (h.prompt_enabled && transcribe_dump_enabled()) dump_tensor("dec.enc_out", g.final, "decoder.enc_out");
  return decode_and_build(*this, enc_host.data(), static_cast<std::int32_t>(t_enc), n_samples, params, -1,
                          h.prompt_enabled ? "dec.enc_out_prompted" : nullptr);
}

// Computes the features of all utterances in parallel, encodes them as one padded batch, then
// decodes them one by one. If the features of any utterance fail, the whole batch falls back to
// single runs.
transcribe_status ParakeetSession::run_batch(const float* const* pcm, const std::int32_t* n_samples,
                                             std::int32_t n_utterances, const transcribe_run_params& params) {
  const ParakeetModel& m = parakeet();
  const ParakeetHParams& h = m.hparams;
  if (pcm == nullptr || n_samples == nullptr || n_utterances <= 0 || m.backends.backends.empty() || !m.frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_dump_init();
  const std::size_t count = static_cast<std::size_t>(n_utterances);
  BatchFeatures features{std::vector<std::vector<float>>(count), std::vector<std::int32_t>(count, 0),
                         std::vector<std::int32_t>(count, 0), std::vector<char>(count, 0)};
  std::int64_t start = ggml_time_us();
  const bool all_ok = transcribe_parallel_for(n_utterances, n_threads, [&](int i) {
    const std::size_t u = static_cast<std::size_t>(i);
    if (pcm[u] == nullptr || n_samples[u] <= 0) return false;
    // All workers share one frontend, so compute must not keep changing state between or during
    // calls.
    const int status = m.frontend->compute(pcm[u], static_cast<std::uint64_t>(n_samples[u]), features.mel[u],
                                           features.bins[u], features.frames[u], 0);
    // Zero frames count as a failure even with a good status, because such an utterance has
    // nothing to put into the padded batch.
    features.ok[u] = status == 0 && features.frames[u] > 0;
    return features.ok[u] != 0;
  });
  const std::int64_t frontend_total = ggml_time_us() - start;

  // Single runs let each utterance succeed or fail by itself, with its status in its own record.
  // The features computed above are not reused; run() computes them again.
  if (!all_ok) {
    for (std::size_t u = 0; u < count; ++u) {
      // An abort ends the batch here, and records already filled stay in batch_records.
      if (check_abort()) return TRANSCRIBE_ERR_ABORTED;
      transcribe_batch_record& record = batch_records.emplace_back();
      if (pcm[u] == nullptr || n_samples[u] <= 0) {
        record.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
        continue;
      }
      clear_result();
      const transcribe_status status = run(pcm[u], n_samples[u], params);
      // run() may have appended nothing; the record was reserved before it.
      snapshot_result(batch_records[batch_records.size() - 1], status);
    }
    // The call itself succeeds even when utterances failed; their records hold the failures.
    return TRANSCRIBE_OK;
  }

  const std::int32_t t_max = *std::max_element(features.frames.begin(), features.frames.end());
  const std::int32_t bins = *std::max_element(features.bins.begin(), features.bins.end());
  // Masks are needed only when lengths differ. Frames of 500, 500 and 320 give t_max 500 and a
  // masked graph, while three times 500 needs none.
  const bool masked =
      std::any_of(features.frames.begin(), features.frames.end(), [&](std::int32_t frames) { return frames < t_max; });
  std::vector<float> packed;
  transcribe_pack_padded_batch(packed, features.mel, features.frames, bins, t_max);

  if (!reset_compute_ctx(*this, kComputeCtxBytes)) return TRANSCRIBE_ERR_GGUF_LOAD;
  EncoderGraph g = build_encoder_graph(compute_ctx, m.tensors, h, t_max, kv_precision_code(precision),
                                       m.backend_name.c_str(), nullptr, n_utterances, masked);
  if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_sched(*this)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  start = ggml_time_us();
  set_input(g.mel_in, packed);

  const std::int64_t d = g.enc_out->ne[0];
  const std::int64_t t_enc = g.enc_out->ne[1];
  if (d < 1 || t_enc < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Without masks every utterance has t_max frames, so each owns all t_enc encoder rows.
  std::vector<std::int32_t> lengths(count, static_cast<std::int32_t>(t_enc));
  if (masked) {
    // A causal front keeps one frame more than (frames - 1) / 8 + 1 for most lengths; each
    // utterance keeps what its single run keeps.
    const bool causal = h.att_context_style == kStyleChunkedLimited;
    for (std::size_t u = 0; u < count; ++u) {
      // Capped at t_enc so that a decode never reads beyond the rows of its own utterance.
      lengths[u] =
          static_cast<std::int32_t>(std::min<std::int64_t>(t_enc, subsampled_frames(features.frames[u], causal)));
    }
    // Attention and convolution take their masks in different forms, additive and binary, but both
    // come from the same encoder lengths.
    transcribe_fill_pad_mask_additive(g.attn_pad_mask, lengths, t_enc, n_utterances);
    transcribe_fill_pad_mask_binary(g.conv_pad_mask, lengths, t_enc, n_utterances);
    // Starts at the feature lengths and is shortened once per subsampling stage, so each stage's
    // mask fits the frames left at that depth.
    std::vector<std::int32_t> stage_len(features.frames.begin(), features.frames.end());
    for (ggml_tensor* stage : g.valid_masks.stage) {
      // Lengths are advanced before the null check, since a stage without a mask still shortens
      // the input of the next one.
      for (std::int32_t& len : stage_len) len = static_cast<std::int32_t>(subsampled_once(len, causal));
      if (stage != nullptr) transcribe_fill_pad_mask_binary(stage, stage_len, stage->ne[1], n_utterances);
    }
  }
  if (transcribe_status status =
          fill_common_inputs(*this, g, t_enc, n_utterances, params.language, "parakeet run_batch");
      status != TRANSCRIBE_OK) {
    return status;
  }
  transcribe_set_n_threads(sched, n_threads);
  if (const ggml_status status = ggml_backend_sched_graph_compute(sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(status));
  }
  const std::int64_t encode_total = ggml_time_us() - start;
  enc_out = g.enc_out;
  enc_host.resize(static_cast<std::size_t>(d * t_enc * n_utterances));
  ggml_backend_tensor_get(g.enc_out, enc_host.data(), 0, enc_host.size() * sizeof(float));
  // Every utterance occupies this many floats in enc_host, padding included. With t_enc 50 and d
  // 512 that is 25600, so the third utterance begins at float 51200.
  const std::int64_t stride = t_enc * d;
  return run_batch_sequential(n_utterances, enc_host.data(), stride, encode_total, frontend_total,
                              [&](std::int32_t i, const float* rows) {
                                const std::size_t u = static_cast<std::size_t>(i);
                                // The utterance's own length keeps the decoder off padded rows,
                                // and its own sample count bounds the token times. The index keeps
                                // the dump names of a batch apart.
                                return decode_and_build(*this, rows, lengths[u], n_samples[u], params, i,
                                                        h.prompt_enabled ? "dec.enc_out_prompted" : nullptr);
                              });
}

}  // namespace transcribe::parakeet
