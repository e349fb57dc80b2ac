/*
 * Builds the canary encoder's graph and runs it on the session's scheduler, leaving the encoder
 * output in host memory. Both passes follow the same order: new compute context, graph
 * description, scheduler reset and allocation, input upload, compute, copy out. Inputs can be
 * filled only after allocation, since the context holds descriptions and no tensor data.
 * encode_session stores its results in the session, while encode_one_to_host hands them to the
 * caller. They share the session's compute context and scheduler, so passes on one session must
 * not overlap.
 */
#include "speech-engine/families/canary/canary_encoder.h"

#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/blocks/conformer/pre_encode.h"
#include "speech-engine/blocks/conformer/relative_positions.h"
#include "speech-engine/core/api/barrier.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include "ggml-backend.h"

#include <cstdio>

namespace transcribe::canary {
namespace {

// Capacity of the graph object, to be raised if the encoder ever needs more nodes.
constexpr std::size_t kGraphNodes = 16384;
constexpr std::size_t kEncoderCtxBytes = 8u * 1024u * 1024u;
constexpr std::int32_t kMelBins = 128;

// Marking the tensor as an input tells the graph allocator to give it memory that can be filled
// before compute.
ggml_tensor* input(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The byte count comes from the vector, so it must not hold more floats than the tensor, and the
// tensor must already be allocated.
void set_input(ggml_tensor* tensor, const std::vector<float>& values) {
  ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

// Uses the same zero-based "enc.block.N.out" pattern as dump_block, so graph names and dump names
// match.
void name_block(ggml_tensor* x, std::size_t index) {
  char name[GGML_MAX_NAME];
  std::snprintf(name, sizeof(name), "enc.block.%zu.out", index);
  ggml_set_name(x, name);
  transcribe_dump_keep_output(x);
}

void dump_block(ggml_tensor* t, std::int32_t index) {
  char name[64];
  char stage[64];
  std::snprintf(name, sizeof(name), "enc.block.%d.out", index);
  std::snprintf(stage, sizeof(stage), "encoder.block%d.out", index);
  dump_tensor(name, t, stage);
}

// Taps the builder did not set are skipped. The middle and last indices are worked out again from
// h.enc_layers, so the labels fit only while that equals the number of blocks built. The values
// exist only after the graph has been computed.
void dump_taps(const CanaryEncoderGraph& g, const CanaryHParams& h) {
  if (g.tap_pre_encode != nullptr) dump_tensor("enc.pre_encode.out", g.tap_pre_encode, "encoder.pre_encode");
  if (g.tap_block0 != nullptr) dump_tensor("enc.block.0.out", g.tap_block0, "encoder.block0.out");
  if (g.tap_block_mid != nullptr) dump_block(g.tap_block_mid, h.enc_layers / 2);
  if (g.tap_block_last != nullptr) dump_block(g.tap_block_last, h.enc_layers - 1);
  if (g.tap_native != nullptr) dump_tensor("enc.native", g.tap_native, "encoder.native_out");
  if (g.tap_final != nullptr) dump_tensor("enc.final", g.tap_final, "encoder.final");
}

// Relative positions are rebuilt on the host for each pass.
void upload_positions(const CanaryEncoderGraph& g, const CanaryHParams& h, std::vector<float>& inv_freq,
                      std::vector<float>& table) {
  // The builder creates this input only when there are blocks, so a model without any needs no
  // table.
  if (g.pos_in == nullptr) return;
  encoder_positions(h.enc_d_model, g.pos_in->ne[1], inv_freq, table);
  set_input(g.pos_in, table);
}

}  // namespace

std::int32_t encoder_frames(std::int32_t n_mel_frames, std::int32_t subsampling_factor) {
  if (n_mel_frames <= 0 || subsampling_factor <= 0) return 0;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, but 12 & 8 + 3 is not.
  // Other factors use truncating division.
  if ((subsampling_factor & (subsampling_factor - 1)) != 0) return n_mel_frames / subsampling_factor;
  std::int32_t n = n_mel_frames;
  // Each halving rounds up, so 100 frames at factor 8 go 50, 25, 13, where a plain division would
  // give 12.
  for (std::int32_t s = subsampling_factor; s > 1; s /= 2) n = (n - 1) / 2 + 1;
  return n;
}

void encoder_positions(std::int32_t d_model, std::int64_t n_positions, std::vector<float>& inv_freq,
                       std::vector<float>& out) {
  // The first row gets the largest offset and the middle row gets zero: 25 positions start at 12
  // and end at -12.
  conformer::relative_position_table(d_model, n_positions, (n_positions + 1) / 2 - 1, inv_freq, out);
}

CanaryEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryTensors& tensors, const CanaryHParams& h,
                                       std::int32_t n_mel_frames, std::int32_t precision, bool flash,
                                       const char* backend_name) {
  const bool direct_pw = transcribe_conv_direct_pw_enabled(backend_name);
  const bool direct_dw = transcribe_env_flag_pair("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return {};
  }
  // Refused before any tensor is made, so the caller gets a graph whose pointers are all null.
  if (h.subsampling_factor != 8 || h.num_mels != kMelBins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                   h.subsampling_factor, h.num_mels);
    return {};
  }
  CanaryEncoderGraph g;
  g.mel_in = input(ctx, "mel.in", n_mel_frames, kMelBins);
  g.tap_mel = g.mel_in;
  const conformer::ConvFlags flags{static_cast<std::uint8_t>(direct_pw), static_cast<std::uint8_t>(direct_dw), 0, 0};
  ggml_tensor* x = conformer::pre_encode(ctx, tensors.pre_encode, g.mel_in, flags, "enc.pre_encode", "canary", nullptr);
  if (x == nullptr) {
    // out and graph stay null, which is how both encoder passes recognise the failure.
    return CanaryEncoderGraph{.mel_in = g.mel_in};
  }
  g.tap_pre_encode = x;
  transcribe_dump_keep_output(x);
  const std::size_t n_blocks = tensors.enc_layers.size();
  if (n_blocks > 0) {
    const std::int64_t t_enc = x->ne[1];
    // T_enc frames can be from T_enc - 1 before to T_enc - 1 after one another, hence 2 T_enc - 1
    // rows: 13 frames need 25.
    g.pos_in = input(ctx, "pos_emb.in", h.enc_d_model, 2 * t_enc - 1);
    g.tap_pos = g.pos_in;
    conformer::EncoderConfig config;
    config.d_model = h.enc_d_model;
    config.n_head = h.enc_heads;
    config.conv_kernel = h.conv_kernel;
    // Code 1 selects F16 and 0 selects F32; every other code leaves the type to the block builder.
    config.flash_kv_type = precision == 1   ? GGML_TYPE_F16
                           : precision == 0 ? GGML_TYPE_F32
                                            : conformer::kFlashKvTypeAuto;
    config.flash = flash ? 1 : 0;
    config.direct_pointwise = flags.direct_pointwise;
    config.direct_depthwise = flags.direct_depthwise;
    config.context_left = -1;
    config.context_right = -1;
    // The taps may fall on the same block: with two layers the middle is index 1, also the last,
    // and with one layer all three taps are block 0.
    const std::size_t mid = static_cast<std::size_t>(h.enc_layers / 2);
    for (std::size_t i = 0; i < n_blocks; ++i) {
      conformer::LayerWeights weights;
      conformer::layer_weights_from(weights, tensors.enc_layers[i]);
      // Each block takes the previous block's output, while the position input is shared by all of
      // them.
      x = conformer::block(ctx, x, g.pos_in, weights, config, nullptr);
      if (x == nullptr) {
        return {};
      }
      if (i == 0) g.tap_block0 = x;
      if (i == mid) g.tap_block_mid = x;
      if (i + 1 == n_blocks) g.tap_block_last = x;
      if (i == 0 || i == mid || i + 1 == n_blocks) name_block(x, i);
    }
  }
  // Renames the tensor that x already is. After the loop that is the last block's output, so its
  // "enc.block.N.out" name is replaced, and without a projection "enc.final" replaces this one in
  // turn. Dumps go by the tap pointers and give their own names, so they are unaffected.
  ggml_set_name(x, "enc.native");
  transcribe_dump_keep_output(x);
  g.tap_native = x;
  // Needs both the flag and the weight; otherwise the output keeps the encoder width. The
  // projection changes ne[0] only, and the frame count in ne[1] stays.
  if (h.encoder_decoder_proj && tensors.enc_proj_weight != nullptr) {
    x = ggml_mul_mat(ctx, tensors.enc_proj_weight, x);
    if (tensors.enc_proj_bias != nullptr) x = ggml_add(ctx, x, tensors.enc_proj_bias);
  }
  ggml_set_name(x, "enc.final");
  transcribe_dump_keep_output(x);
  // Keeps the allocator from reusing this tensor's memory within the graph, so it can still be
  // read after compute.
  ggml_set_output(x);
  g.out = x;
  g.tap_final = x;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary encoder: ggml_new_graph_custom failed");
    // Returned with a null graph, so callers must check graph as well as out.
    return g;
  }
  // Walks back from x, so everything the output depends on enters the graph without being listed.
  ggml_build_forward_expand(g.graph, x);
  return g;
}

transcribe_status encode_session(CanarySession& s, std::int32_t n_mel_frames) {
  const CanaryModel& m = s.canary();
  const CanaryHParams& h = m.hparams;
  if (!new_compute_ctx(s, kEncoderCtxBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const CanaryEncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, h, n_mel_frames,
                                                   kv_precision_code(s.precision), s.enc_flash, m.backend_name.c_str());
  if (g.mel_in == nullptr || g.out == nullptr || g.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: ggml_backend_sched_new failed");
  }
  // Drops the previous graph's assignments; the scheduler needs this before it allocates a
  // different graph.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  set_input(g.mel_in, s.mel);
  if (transcribe_dump_enabled()) {
    // Slowest dimension first, the reverse of ggml's ne order: the tensor is [n_mel_frames, 128],
    // the dump shape [128, n_mel_frames].
    const std::int64_t shape[2] = {kMelBins, n_mel_frames};
    dump_host_f32("enc.mel.in", s.mel.data(), static_cast<std::int64_t>(s.mel.size()), shape, 2, "encoder.mel");
  }
  upload_positions(g, h, s.inv_freq, s.pos_buf);
  if (g.pos_in != nullptr && transcribe_dump_enabled()) {
    const std::int64_t shape[2] = {g.pos_in->ne[1], h.enc_d_model};
    dump_host_f32("enc.pos_emb", s.pos_buf.data(), static_cast<std::int64_t>(s.pos_buf.size()), shape, 2,
                  "encoder.pos_emb");
  }
  transcribe_set_n_threads(s.sched, s.n_threads);
  // Times the compute alone, without graph building, allocation, uploads or the copy to the host.
  const std::int64_t start = ggml_time_us();
  if (const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph); status != GGML_STATUS_SUCCESS) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: encoder compute failed (%d)", static_cast<int>(status));
  }
  s.encode_us = ggml_time_us() - start;
  if (transcribe_dump_enabled()) dump_taps(g, h);
  const std::int64_t width = g.out->ne[0];
  const std::int64_t t_enc = g.out->ne[1];
  if (width < 1 || t_enc < 1) {
    return fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: encoder output has degenerate shape [%d, %d]",
                static_cast<int>(width), static_cast<int>(t_enc));
  }
  // Points into the current compute context and scheduler memory, so it is usable only until
  // another graph takes their place. enc_host is a separate copy that does not depend on them.
  s.enc_out = g.out;
  // One row of width floats per frame: width 1024 and 13 frames make 13312 floats.
  s.enc_host.resize(static_cast<std::size_t>(width * t_enc));
  ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Does the work of encode_session for one utterance without dumps and without touching the
// session's enc_out, enc_host or encode_us. out and t_enc are written only once compute has
// succeeded and the shape is valid, so an earlier failure leaves them as they were.
transcribe_status encode_one_to_host(CanarySession& s, const std::vector<float>& mel, std::int32_t n_mel_frames,
                                     std::vector<float>& out, std::int32_t& t_enc, std::int64_t& encode_us) {
  const CanaryModel& m = s.canary();
  if (n_mel_frames < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!new_compute_ctx(s, kEncoderCtxBytes)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary encode_one_to_host: compute context allocation failed \xE2\x80\x94 out of memory.");
  }
  const CanaryEncoderGraph g = build_encoder_graph(s.compute_ctx, m.tensors, m.hparams, n_mel_frames,
                                                   kv_precision_code(s.precision), s.enc_flash, m.backend_name.c_str());
  // mel_in needs no check of its own, because the builder sets it before it can set out.
  if (g.out == nullptr || g.graph == nullptr) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!ensure_sched(s)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "canary encode_one_to_host: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  }
  set_input(g.mel_in, mel);
  // Local buffers, so the session's inv_freq and pos_buf keep what the single-run pass left in
  // them.
  std::vector<float> inv_freq, positions;
  upload_positions(g, m.hparams, inv_freq, positions);
  transcribe_set_n_threads(s.sched, s.n_threads);
  const std::int64_t start = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Adds to the caller's total, so it must be initialised before the first utterance. The time
  // counts even if the shape check below fails.
  encode_us += ggml_time_us() - start;
  if (g.out->ne[0] < 1 || g.out->ne[1] < 1) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Sized to this utterance's own frames, with no padding to a batch length; a reused vector is
  // overwritten in full.
  out.resize(static_cast<std::size_t>(g.out->ne[0] * g.out->ne[1]));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  t_enc = static_cast<std::int32_t>(g.out->ne[1]);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary
