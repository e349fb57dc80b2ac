/*
 * Lays out two separate ggml graphs, the SAN-M encoder and the adaptor, without computing
 * anything. encoder() adds the positions to the scaled features, then applies the first layer, the
 * main stack, a norm, the tp stack and a last norm. adaptor() has an input tensor of its own, so
 * the encoder's result has to be copied into it between the two runs. Both return a struct of
 * tensor handles, and a null graph in it marks a failed build.
 */
#include "speech-engine/families/funasr_nano/funasr_nano_encoder_graph.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/families/sensevoice/sanm/sanm_layer.h"

#include <cmath>
#include <string>
#include <vector>

namespace transcribe::funasr_nano {
namespace {

// Marking the tensor as an input makes the allocator place it at the start, so the caller can fill
// it before computing.
ggml_tensor* encoder_input(ggml_context* ctx, ggml_type type, std::int64_t ne0, std::int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// weight · x + bias, with F32 accumulation for an F16 weight.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = blocks::product(ctx, weight, x, blocks::Accumulation::f32_for_f16);
  return bias == nullptr ? y : ggml_add(ctx, y, bias);
}

// ggml_norm works along ne0, so each frame is normalised by itself over its width. A null bias
// leaves only the scale.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
  return bias == nullptr ? y : ggml_add(ctx, y, bias);
}

// Short stacks leave handles null, because the cases are tried in order: one layer sets only
// first, two set first and mid (2 / 2 = 1), three fill them at 0, 1 and 2.
struct StackTaps {
  ggml_tensor* first = nullptr;
  ggml_tensor* mid = nullptr;
  ggml_tensor* last = nullptr;
};

// Layer 0, the middle layer (count / 2) and otherwise the last are tapped as "<prefix>.<j>.out".
ggml_tensor* run_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<sensevoice::SanmLayerWeights>& layers,
                       const sensevoice::SanmAttentionConfig& config, const char* prefix, StackTaps& taps) {
  const auto count = static_cast<std::int32_t>(layers.size());
  // A layer that cannot be built gives null, which ends the loop and is returned for encoder() to
  // report. An empty stack returns x as it came.
  for (std::int32_t j = 0; j < count && x != nullptr; ++j) {
    x = sensevoice::sanm_layer(ctx, x, layers[static_cast<std::size_t>(j)], config);
    const std::string name = std::string(prefix) + "." + std::to_string(j) + ".out";
    if (j == 0) {
      taps.first = transcribe_dump_tap(x, name);
    } else if (j == count / 2) {
      taps.mid = transcribe_dump_tap(x, name);
    } else if (j == count - 1) {
      taps.last = transcribe_dump_tap(x, name);
    }
  }
  return x;
}

}  // namespace

std::int32_t audio_token_count(std::int32_t T_lfr, bool use_low_frame_rate) {
  // Rounds up in integers for T_lfr of 1 or more: 8 frames give 7 / 8 + 1 = 1, 9 give 8 / 8 + 1 =
  // 2, 100 give 99 / 8 + 1 = 13.
  return use_low_frame_rate ? (T_lfr - 1) / 8 + 1 : T_lfr;
}

FunAsrNanoEncoderGraph encoder(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                               std::int32_t T_lfr) {
  FunAsrNanoEncoderGraph g;
  if (ctx == nullptr || T_lfr < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                   static_cast<void*>(ctx), T_lfr);
    return g;
  }
  g.features = encoder_input(ctx, GGML_TYPE_F32, h.enc_d_input, T_lfr, "frontend.in");
  g.stacked_input = transcribe_dump_tap(g.features, "frontend.fbank.lfr.cmvn.out");
  // As wide as the stacked input, not the model, because the two are added before the first layer.
  g.positions = encoder_input(ctx, GGML_TYPE_F32, h.enc_d_input, T_lfr, "pe.in");

  sensevoice::SanmAttentionConfig config;
  config.n_heads = h.enc_n_heads;
  config.d_model = h.enc_d_model;
  config.kernel_size = h.enc_kernel;
  config.use_flash = true;

  // The scale follows the encoder width, not the stacked input's.
  ggml_tensor* x =
      ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(h.enc_d_model))), g.positions);
  g.embed = transcribe_dump_tap(x, "enc.embed.out");
  // x is still enc_d_input wide here. This layer's weights sit outside w.encoders, so the main
  // stack counts its tap names from 0 again.
  x = sensevoice::sanm_layer_first(ctx, x, w.encoders0, config);
  g.first_layer = transcribe_dump_tap(x, "enc.encoders0.0.out");
  StackTaps main_taps;
  StackTaps tp_taps;
  // Once x is null the later stages are skipped, which lets one check below report a failure in
  // either stack.
  if (x != nullptr) x = run_stack(ctx, x, w.encoders, config, "enc.encoders", main_taps);
  if (x != nullptr)
    x = transcribe_dump_tap(sensevoice::layer_norm(ctx, x, w.after_norm_weight, w.after_norm_bias),
                            "enc.after_norm.out");
  g.after_norm = x;
  if (x != nullptr) x = run_stack(ctx, x, w.tp_encoders, config, "enc.tp_encoders", tp_taps);
  if (x != nullptr)
    x = transcribe_dump_tap(sensevoice::layer_norm(ctx, x, w.tp_norm_weight, w.tp_norm_bias), "enc.tp_norm.out");
  g.tp_norm = x;
  g.main0 = main_taps.first;
  g.main_mid = main_taps.mid;
  g.main_last = main_taps.last;
  g.tp0 = tp_taps.first;
  g.tp_mid = tp_taps.mid;
  g.tp_last = tp_taps.last;
  if (x == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: a SAN-M layer could not be built");
    return g;
  }
  ggml_set_output(x);
  g.output = x;
  // The node count is a fixed capacity that ggml asserts on while expanding, so a much deeper
  // model needs a larger constant.
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, x);
  return g;
}

// Expects x normalised already and leaves the residual to the caller. width must equal n_heads *
// d_head for the reshapes to fit: with 8 heads of 64 and 10 frames, [512, 10] becomes [64, 8, 10]
// and then [64, 10, 8].
ggml_tensor* adaptor_self_attn(ggml_context* ctx, ggml_tensor* x, const FunAsrNanoAdaptorBlock& b, std::int32_t n_heads,
                               std::int32_t d_head, std::int32_t width) {
  const std::int64_t T = x->ne[1];
  auto heads = [&](ggml_tensor* weight, ggml_tensor* bias) {
    ggml_tensor* y = ggml_reshape_4d(ctx, linear(ctx, x, weight, bias), d_head, n_heads, T, 1);
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 2, 1, 3));  // [d_head, T, n_heads, 1]
  };
  ggml_tensor* q = heads(b.q_weight, b.q_bias);
  ggml_tensor* k = heads(b.k_weight, b.k_bias);
  ggml_tensor* v = heads(b.v_weight, b.v_bias);
  ggml_tensor* merged = blocks::attention_core(ctx, q, k, v, nullptr, true);  // [width, T]
  return linear(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, merged), width, T), b.out_weight, b.out_bias);
}

// The frame count stays T_lfr from input to output, also at the low frame rate; the smaller number
// from audio_token_count plays no part here.
FunAsrNanoAdaptorGraph adaptor(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHParams& h,
                               std::int32_t T_lfr) {
  FunAsrNanoAdaptorGraph g;
  if (ctx == nullptr || T_lfr < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T_lfr);
    return g;
  }
  g.input = encoder_input(ctx, GGML_TYPE_F32, h.ad_encoder_dim, T_lfr, "adaptor.enc_in");
  ggml_tensor* x = transcribe_dump_tap(linear(ctx, g.input, w.linear1_weight, w.linear1_bias), "adaptor.linear1.out");
  g.linear1 = x;
  x = transcribe_dump_tap(linear(ctx, ggml_relu(ctx, x), w.linear2_weight, w.linear2_bias), "adaptor.linear2.out");
  g.linear2 = x;
  const float eps = h.ad_layer_norm_eps;
  for (std::size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    const FunAsrNanoAdaptorBlock& b = w.adaptor_blocks[i];
    // Each half of the block reads a normalised copy, while its result is added to the
    // unnormalised x. The second norm therefore sees the attention's result already added in.
    ggml_tensor* a = norm(ctx, x, b.norm_attn_weight, b.norm_attn_bias, eps);
    x = ggml_add(ctx, x, adaptor_self_attn(ctx, a, b, h.ad_n_heads, h.ad_d_head, h.ad_llm_dim));
    ggml_tensor* f = norm(ctx, x, b.norm_ffn_weight, b.norm_ffn_bias, eps);
    x = ggml_add(ctx, x,
                 linear(ctx, ggml_relu(ctx, linear(ctx, f, b.fc1_weight, b.fc1_bias)), b.fc2_weight, b.fc2_bias));
    if (i == 0) g.block0 = transcribe_dump_tap(x, "adaptor.blocks.0.out");
  }
  if (x == g.linear2) {
    // No block: the output is the second projection itself, and keeps its own name as a copy.
    x = ggml_cont(ctx, x);
  }
  g.output = transcribe_dump_tap(x, "adaptor.out");
  g.final = g.output;
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kAdaptorGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::funasr_nano
