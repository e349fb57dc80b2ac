/*
 * Builds the ggml graph that turns a mel spectrogram into frames as wide as the decoder's
 * embeddings, and fills the table of relative positions that the graph needs as its second input.
 * The mel passes through the subsampling front, the conformer blocks and a linear projection. The
 * caller computes the table for the frame count left after the front, then fills both inputs
 * before running the graph.
 */
#include "speech-engine/families/canary_qwen/canary_qwen_encoder_graph.h"

#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/blocks/conformer/relative_positions.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <cstdio>

namespace transcribe::canary_qwen {
namespace {

constexpr std::size_t kGraphNodes = 16384;
constexpr std::int32_t kMelBins = 128;

ggml_tensor* encoder_input(ggml_context* ctx, const char* name, std::int64_t ne0, std::int64_t ne1) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Renames the tensor, so when one block is kept twice the same index gives the same name. ggml
// copies the text, so the local buffer may go out of scope.
ggml_tensor* keep(ggml_tensor* x, std::size_t index) {
  char name[GGML_MAX_NAME];
  std::snprintf(name, sizeof(name), "enc.block.%zu.out", index);
  ggml_set_name(x, name);
  transcribe_dump_keep_output(x);
  return x;
}

}  // namespace

// Covers every offset between two of T frames: T = 4 gives 7 rows, from 3 down to -3.
void rel_pos_table(std::vector<float>& out, std::vector<float>& freq, std::int32_t width, std::int32_t T) {
  conformer::relative_position_table(width, 2 * std::int64_t{T} - 1, T - 1, freq, out);
}

CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& h,
                                           std::int32_t n_mel_frames, std::int32_t kv_cast, bool flash,
                                           const char* backend_name) {
  // These switches are settled once per build and shared by the front and the blocks, so changing
  // the environment later does not affect a finished graph.
  const bool direct_pw = transcribe_conv_direct_pw_enabled(backend_name);
  const bool direct_dw = transcribe_env_flag_pair("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  CanaryQwenEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  if (h.enc_subsampling_factor != 8 || h.fe_num_mels != kMelBins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                   h.enc_subsampling_factor, h.fe_num_mels);
    return g;
  }
  g.mel_in = encoder_input(ctx, "mel.in", n_mel_frames, kMelBins);
  g.mel_in_again = g.mel_in;
  // The front's depthwise stages take the general path and its stride-2 stages pad by one.
  const conformer::ConvFlags flags{static_cast<std::uint8_t>(direct_pw), static_cast<std::uint8_t>(direct_dw), 0, 0};
  ggml_tensor* x = conformer::pre_encode(ctx, w.pre_encode, g.mel_in, flags, "enc.pre_encode", "canary_qwen", nullptr);
  if (x == nullptr) return g;
  g.pre_encode_out = x;
  transcribe_dump_keep_output(x);
  const std::size_t n_layers = w.enc_layers.size();
  if (n_layers > 0) {
    // T is read from the front's real output, so rounding in its strides cannot make the table
    // disagree: 100 frames need 199 rows.
    g.pos_in = encoder_input(ctx, "pos_emb.in", h.enc_d_model, 2 * x->ne[1] - 1);
    g.pos_in_again = g.pos_in;
    conformer::EncoderConfig config;
    config.d_model = h.enc_d_model;
    config.n_head = h.enc_n_heads;
    config.conv_kernel = h.enc_conv_kernel;
    config.flash_kv_type = kv_cast;
    config.flash = flash ? 1 : 0;
    config.direct_pointwise = flags.direct_pointwise;
    config.direct_depthwise = flags.direct_depthwise;
    for (std::size_t i = 0; i < n_layers; ++i) {
      conformer::LayerWeights weights;
      conformer::encoder_config_from(weights, w.enc_layers[i]);
      x = conformer::block(ctx, x, g.pos_in, weights, config, nullptr);
      // Drops the tensors recorded so far, so the caller gets an empty record.
      if (x == nullptr) return CanaryQwenEncoderGraph{};
      if (i == 0) {
        g.block0 = keep(x, 0);
      } else if (i == n_layers / 2) {
        g.block_mid = keep(x, i);
      }
      // A separate test, so with 2 layers block 1 is both block_mid and block_last; with one layer
      // only block0 is set.
      if (i > 0 && i == n_layers - 1) g.block_last = keep(x, i);
    }
  }
  // A transpose is only a view, so it is copied into contiguous memory. The projection below still
  // reads the untransposed x.
  g.final = ggml_cont(ctx, ggml_transpose(ctx, x));
  ggml_set_name(g.final, "enc.final");
  transcribe_dump_keep_output(g.final);
  ggml_tensor* out = ggml_add(ctx, ggml_mul_mat(ctx, w.proj_w, x), w.proj_b);
  ggml_set_name(out, "perception.proj.out");
  transcribe_dump_keep_output(out);
  ggml_set_output(out);
  g.output = out;
  g.proj_out = out;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(graph, out);
  // The transposed copy is a side branch that the projection does not use, so it must be added
  // itself or it would not be computed.
  ggml_build_forward_expand(graph, g.final);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::canary_qwen
