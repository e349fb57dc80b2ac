/*
 * Builds the ggml graph that turns mel features into CTC logits, without computing anything.
 * build_encoder_graph creates the named inputs, subsamples the features to one hidden vector per
 * encoder frame, then chains the blocks, which add their branches to x and end in a norm. The
 * frame count T2 from encoder_frames sizes the positions and masks, so it must agree with what
 * subsampling yields. Callers must test graph in the returned record, because a refusal comes back
 * as a record without one.
 */
#include "speech-engine/families/medasr/medasr_encoder_graph.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"
#include "speech-engine/core/log/env_switches.h"

#include <cmath>
#include <cstdio>

namespace transcribe::medasr {
namespace {

using blocks::Accumulation;

ggml_tensor* product(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  return blocks::product(ctx, weight, x, Accumulation::f32_for_f16);
}

// Plain layer norm over the channels with the file's epsilon, times the weight; no bias.
ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, float eps) {
  return ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
}

// A residual weight of 1 adds no node.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float weight) {
  return weight == 1.0f ? x : ggml_scale(ctx, x, weight);
}

// x is [T, channels, B], so the bias is viewed as [1, channels, 1] to broadcast over frames and
// utterances.
ggml_tensor* channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return ggml_add(ctx, x, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
}

ggml_tensor* named_input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// dense_0, ReLU, two valid stride-2 convolutions with ReLU, dense_1: [num_mels, T, 1, B] ->
// [hidden, T2, B].
ggml_tensor* subsampling(ggml_context* ctx, ggml_tensor* mel, const MedAsrTensors& t, const MedAsrHParams& h) {
  const int stride = h.sub_kernel < 1 ? 2 : h.sub_stride;
  ggml_tensor* x = ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[3]);
  x = ggml_relu(ctx, ggml_add(ctx, product(ctx, t.dense_0_weight, x), t.dense_0_bias));  // [hidden, T, B]
  // The convolution slides along the first axis, so time is moved there and moved back after the
  // second one; ggml_cont makes the permuted view contiguous.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                                  // [T, hidden, B]
  // Zero padding makes both convolutions shorten the time axis exactly as encoder_frames predicts:
  // with kernel 5 and stride 2, 100 frames become 48 and then 22.
  x = ggml_relu(ctx, channel_bias(ctx, transcribe_conv1d(ctx, t.conv_0_weight, x, stride, 0, 1), t.conv_0_bias));
  x = ggml_relu(ctx, channel_bias(ctx, transcribe_conv1d(ctx, t.conv_1_weight, x, stride, 0, 1), t.conv_1_bias));
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [sub_channels, T2, B]
  ggml_tensor* dense_1 = t.dense_1_weight;
  if (dense_1->type != GGML_TYPE_F32 && dense_1->type != GGML_TYPE_F16) {
    dense_1 = ggml_cast(ctx, dense_1, GGML_TYPE_F32);
  }
  return ggml_add(ctx, product(ctx, dense_1, x), t.dense_1_bias);
}

conformer::LayerWeights conv_weights(const MedAsrBlockTensors& b, ggml_tensor* scale, ggml_tensor* shift) {
  conformer::LayerWeights w;
  w.conv_pw1_weight = b.conv_pointwise1;
  w.conv_dw_weight = b.conv_depthwise;
  w.conv_pw2_weight = b.conv_pointwise2;
  w.conv_bn_scale = scale;
  w.conv_bn_shift = shift;
  return w;
}

void keep(ggml_tensor* tensor, const char* name) {
  ggml_set_name(tensor, name);
  transcribe_dump_keep_output(tensor);
}

}  // namespace

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* h, ggml_tensor* up, ggml_tensor* down) {
  return product(ctx, down, ggml_silu(ctx, product(ctx, up, h)));
}

// Projects h to queries, keys and values, splits them into heads, and lets attention_core merge
// the result before the output projection. Only n_heads sets the split: hidden 512 with 8 heads
// gives hd 64, and head_dim is not consulted.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* h, ggml_tensor* positions, const MedAsrBlockTensors& w,
                       const MedAsrHParams& hp, bool flash, ggml_tensor* pad_mask) {
  const std::int64_t hidden = h->ne[0];
  const std::int64_t t = h->ne[1];
  const std::int64_t b = h->ne[2];
  const std::int64_t hd = hidden / hp.n_heads;
  auto heads = [&](ggml_tensor* weight, bool rotate) {
    ggml_tensor* x = ggml_reshape_4d(ctx, product(ctx, weight, h), hd, hp.n_heads, t, b);
    if (rotate) {
      // ggml_rope_ext matches positions against the third axis, so the rotation has to happen
      // while x is still [hd, heads, T, B]. A frequency scale of 1 and an extension factor of 0
      // leave plain rotary embedding.
      x = ggml_rope_ext(ctx, x, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                        hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    }
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));  // [hd, T, heads, B]
  };
  ggml_tensor* q = heads(w.attn_q, true);
  ggml_tensor* k = heads(w.attn_k, true);
  ggml_tensor* v = heads(w.attn_v, false);
  ggml_tensor* mask = nullptr;
  if (pad_mask != nullptr) {
    // The key mask of each utterance, laid over every query row so the soft-max adds it to the
    // scores: the same as adding it before scaling, since its entries are 0 and -infinity.
    mask = ggml_repeat(ctx, pad_mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, t, 1, b));
  }
  ggml_tensor* merged = blocks::attention_core(ctx, q, k, v, mask, flash && mask == nullptr,
                                               Accumulation::f32_for_f16);  // [hidden, T x B]
  return product(ctx, w.attn_o, ggml_reshape_3d(ctx, merged, hidden, t, b));
}

MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrTensors& t, const MedAsrHParams& h,
                                       std::int32_t n_mel_frames, const char* backend_name, std::int32_t batch,
                                       bool padded) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  // Valid convolutions over too few frames would have a negative length.
  const std::int32_t t2 = encoder_frames(h, n_mel_frames);
  // With kernel 5 and stride 2, 13 feature frames are the fewest that pass: 13 gives 5 and then 1,
  // while 12 gives 4 and then 0.
  if (t2 < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr encoder: %d feature frames leave no encoder frame", n_mel_frames);
    return g;
  }
  const std::int64_t b = batch < 1 ? 1 : batch;
  const float eps = h.layer_norm_eps;

  g.mel_in = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, h.num_mels, n_mel_frames, 1, b), "mel.in");
  conformer::EncoderConfig conv;
  conv.d_model = h.hidden;
  conv.n_head = h.n_heads;
  conv.conv_kernel = h.conv_kernel;
  conv.direct_pointwise = transcribe_conv_direct_pw_enabled(backend_name) ? 1 : 0;
  conv.direct_depthwise = 1;
  // Left and right add up to the kernel minus 1, which keeps T2 frames through a stride-1
  // convolution, as the residual add needs; a kernel of 32 gives 15 and 16.
  conv.conv_pad_left = conv_pad_left(h.conv_kernel);
  conv.conv_pad_right = conv_pad_right(h.conv_kernel);

  ggml_tensor* x = subsampling(ctx, g.mel_in, t, h);
  keep(x, "enc.subsampling.out");
  g.subsampling_out = x;

  g.positions = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t2), "enc.positions");
  // A single utterance gets no masks even when padded is true, which leaves both pointers null and
  // flash attention possible. The masks cover the same frames but hold the batch on different
  // axes.
  if (padded && b > 1) {
    g.attn_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, 1, b), "enc.attn_pad_mask");
    g.conv_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, b, 1), "enc.conv_pad_mask");
  }
  conv.conv_pad_mask = g.conv_pad_mask;
  char name[128];
  for (std::size_t l = 0; l < t.blocks.size(); ++l) {
    std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.scale", l);
    g.bn_scale.push_back(named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h.hidden), name));
    std::snprintf(name, sizeof(name), "enc.block.%zu.conv_bn.bias", l);
    g.bn_shift.push_back(named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h.hidden), name));
  }

  bool flash = true;
  bool unused_decoder_flash = true;
  transcribe_apply_flash_env(&flash, &unused_decoder_flash);

  for (std::size_t l = 0; l < t.blocks.size(); ++l) {
    const MedAsrBlockTensors& w = t.blocks[l];
    std::array<ggml_tensor*, 4> taps{};
    ggml_tensor* y = feed_forward(ctx, norm(ctx, x, w.norm_ff1, eps), w.ff1_up, w.ff1_down);
    // The branch sees the normalised x while the residual keeps the plain one. With weights 1.0
    // and 0.5, x passes unscaled and only y gets a scale node.
    x = ggml_add(ctx, weighted(ctx, x, h.ff_residual_w0), weighted(ctx, y, h.ff_residual_w1));
    taps[0] = x;
    x = ggml_add(ctx, x, attention(ctx, norm(ctx, x, w.norm_attn, eps), g.positions, w, h, flash, g.attn_pad_mask));
    taps[1] = x;
    y = conformer::conv_module(ctx, norm(ctx, x, w.norm_conv, eps), conv_weights(w, g.bn_scale[l], g.bn_shift[l]),
                               conv);
    if (y == nullptr) {
      // The shared builder has logged why; a graph over a missing node cannot be computed.
      MedAsrEncoderGraph refused;
      refused.mel_in = g.mel_in;
      return refused;
    }
    x = ggml_add(ctx, weighted(ctx, x, h.conv_residual_w0), weighted(ctx, y, h.conv_residual_w1));
    taps[2] = x;
    y = feed_forward(ctx, norm(ctx, x, w.norm_ff2, eps), w.ff2_up, w.ff2_down);
    x = ggml_add(ctx, weighted(ctx, x, h.ff_residual_w0), weighted(ctx, y, h.ff_residual_w1));
    taps[3] = x;
    // Applied to the whole sum, so the next block starts from normalised values; the taps above
    // hold the state before it.
    x = norm(ctx, x, w.norm_post, eps);
    if (l == 0) {
      for (std::size_t i = 0; i < taps.size(); ++i) keep(taps[i], kBlock0TapNames[i]);
      g.block0_taps = taps;
    }
    std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
    keep(x, name);
    g.block_outs.push_back(x);
  }

  g.out_norm_out = norm(ctx, x, t.out_norm, eps);
  keep(g.out_norm_out, "enc.out_norm.out");
  ggml_tensor* projection = ggml_reshape_2d(ctx, t.ctc_weight, h.hidden, h.vocab_size);
  g.logits_raw = ggml_add(ctx, product(ctx, projection, g.out_norm_out), t.ctc_bias);
  // This layout has vocab_size consecutive floats per frame, the row order ctc_greedy_decode
  // reads; logits below is the transposed copy. The output flag keeps the allocator from reusing
  // their memory for later nodes.
  ggml_set_name(g.logits_raw, "enc.ctc_logits.raw");
  ggml_set_output(g.logits_raw);
  g.logits = ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw));
  ggml_set_name(g.logits, "enc.ctc_logits");
  ggml_set_output(g.logits);

  // ggml aborts when a graph outgrows its capacity, so added blocks or nodes must fit in
  // kEncoderGraphNodes.
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    return g;
  }
  // The kept tensors lie on the path to logits_raw, so this call already pulls them in; the second
  // one adds just the transpose and its copy.
  ggml_build_forward_expand(g.graph, g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::medasr
