/*
 * Describes the encoder as a ggml graph without computing it: mel frames pass two stride-2
 * convolutions, then a stack of blocks made of feed-forward, rotary attention, convolution and
 * feed-forward. The caller has to fill the input tensors (mel, positions and, in masked batches,
 * four masks) before each compute. Time is the first dimension in the convolutions and the feature
 * width is first in the blocks, so the layout is swapped on the way in and again for the final
 * output. Selected intermediate nodes are kept for dumps. A failed build returns without a graph,
 * which the caller must check.
 */
#include "speech-engine/families/gigaam/gigaam_encoder_graph.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/blocks/conformer/conv_switches.h"
#include "speech-engine/blocks/conformer/encoder_blocks.h"
#include "speech-engine/core/batch/pad_mask_tensor.h"
#include "speech-engine/core/dump/tensor_dump.h"
#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <cstring>
#include <string>

namespace transcribe::gigaam {
namespace {

// Part of the trained model: another base would rotate queries and keys by angles the weights were
// not fitted to.
constexpr float kRotaryBase = 5000.0f;

// Reshapes the bias to [1, C, 1] so that it broadcasts over time and batch, one value per channel.
ggml_tensor* channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return ggml_add(ctx, x, ggml_reshape_3d(ctx, bias, 1, bias->ne[0], 1));
}

// Stride-2 convolution, bias, ReLU and (in masked batches) the stage mask: [T, C, B] -> [T', D, B].
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                             ggml_tensor* mask) {
  // Half of an odd kernel, which makes the output (T - 1) / 2 + 1 frames whatever the kernel size.
  // With kernel 5 and 10 frames: pad 2, (10 + 4 - 5) / 2 + 1 = 5. The stage masks are sized by the
  // same rule.
  const int pad = static_cast<int>((weight->ne[0] - 1) / 2);
  ggml_tensor* y = ggml_relu(ctx, channel_bias(ctx, transcribe_conv1d(ctx, weight, x, 2, pad, 1), bias));
  // Zeroes the frames past each clip's end, which the bias would otherwise leave non-zero and the
  // next convolution would mix into real frames.
  return mask != nullptr ? ggml_mul(ctx, y, mask) : y;
}

// Fills only the convolution fields for the shared builder; the other fields keep their defaults.
conformer::LayerWeights conv_weights(const GigaamBlockTensors& b) {
  conformer::LayerWeights w;
  w.conv_pw1_weight = b.conv_pointwise1_weight;
  w.conv_pw1_bias = b.conv_pointwise1_bias;
  w.conv_dw_weight = b.conv_depthwise_weight;
  w.conv_dw_bias = b.conv_depthwise_bias;
  w.conv_pw2_weight = b.conv_pointwise2_weight;
  w.conv_pw2_bias = b.conv_pointwise2_bias;
  w.conv_ln_weight = b.conv_ln_weight;
  w.conv_ln_bias = b.conv_ln_bias;
  return w;
}

// The shared builders have logged why; a graph over a missing node cannot be computed, so only
// the input is handed back.
GigaamEncoderGraph refused(const GigaamEncoderGraph& partial) {
  GigaamEncoderGraph g;
  g.mel_in = partial.mel_in;
  return g;
}

// ggml copies the name into the tensor, so the local string may go out of scope.
void name_block(ggml_tensor* tensor, int index) {
  const std::string name = "enc.block." + std::to_string(index) + ".out";
  ggml_set_name(tensor, name.c_str());
}

}  // namespace

// A case-sensitive search for "CPU" anywhere in the name. A null name counts as CPU, which selects
// the explicit attention path.
bool is_non_cpu_backend(const char* backend_name) {
  return backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
}

// Self-attention over [D, T2, B] that returns the same shape. The rotation is applied to the input
// before the query and key projections, not to their results, so the two steps cannot be
// exchanged.
ggml_tensor* rotary_mhsa(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, const GigaamBlockTensors& w,
                         std::int32_t d_model, std::int32_t n_heads, bool non_cpu, ggml_tensor* pad_mask) {
  // d_model must be a multiple of n_heads, or the reshapes below do not fit. With 64 and 4 the
  // head width is 16 and the scale 0.25.
  const std::int64_t hd = d_model / n_heads;
  const std::int64_t t2 = a->ne[1];
  const std::int64_t b = a->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Time has to be the third dimension here, because ggml's rotary op matches the positions to
  // that one.
  ggml_tensor* heads = ggml_reshape_4d(ctx, a, hd, n_heads, t2, b);
  ggml_tensor* rotated = ggml_rope_ext(ctx, heads, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0,
                                       kRotaryBase, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  ggml_tensor* r = ggml_reshape_3d(ctx, ggml_cont(ctx, rotated), d_model, t2, b);
  // Queries and keys see the rotated input, values the plain one.
  auto split = [&](ggml_tensor* x) {
    // The permute only changes strides; the copy gives the later products contiguous data.
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, x, hd, n_heads, t2, b), 0, 2, 1, 3));
  };
  ggml_tensor* q = split(blocks::linear(ctx, r, w.attn_q_weight, w.attn_q_bias));  // [hd, T2, H, B]
  ggml_tensor* k = split(blocks::linear(ctx, r, w.attn_k_weight, w.attn_k_bias));
  ggml_tensor* v = split(blocks::linear(ctx, a, w.attn_v_weight, w.attn_v_bias));
  ggml_tensor* merged = nullptr;  // [hd, H, T2, B]
  // The fused op is taken only off the CPU and without padding; all other cases spell the
  // attention out. Both branches must end in the same [hd, H, T2, B] layout for the shared join
  // below.
  if (non_cpu && pad_mask == nullptr) {
    merged = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T2 keys, T2 queries, H, B]
    if (pad_mask != nullptr) {
      // The mask covers the key dimension and broadcasts over queries and heads. It is added
      // before the softmax applies its scale, so the mask values are scaled too.
      scores = ggml_add(ctx, scores, pad_mask);
    }
    scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // Puts the keys first, since ggml multiplies along the first dimension: each output is then
    // the sum of the values over all keys, weighted by the scores.
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T2, hd, H, B]
    ggml_tensor* out = ggml_mul_mat(ctx, v_t, scores);                    // [hd, T2, H, B]
    merged = ggml_permute(ctx, out, 0, 2, 1, 3);
  }
  ggml_tensor* joined = ggml_reshape_3d(ctx, ggml_cont(ctx, merged), d_model, t2, b);
  return blocks::linear(ctx, joined, w.attn_out_weight, w.attn_out_bias);
}

// A null mask is accepted because unmasked graphs have none, so callers need not test for it. The
// halvings must match the number of convolutions before the mask.
void fill_stage_mask(ggml_tensor* mask, const std::vector<std::int32_t>& frame_counts, int halvings) {
  if (mask == nullptr) return;
  std::vector<std::int32_t> lengths(frame_counts);
  for (std::int32_t& n : lengths) {
    // The same length rule as the convolutions: a clip of 10 frames has 5 after one halving and 3
    // after two.
    for (int i = 0; i < halvings; ++i) n = (n - 1) / 2 + 1;
  }
  transcribe_fill_pad_mask_binary(mask, lengths, mask->ne[0], static_cast<std::int64_t>(frame_counts.size()));
}

GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamTensors& t, const GigaamHParams& h,
                                       std::int32_t n_mel_frames, const char* backend_name, std::int32_t batch,
                                       bool masked) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  const bool non_cpu = is_non_cpu_backend(backend_name);
  // A batch of one is not padded to a longer neighbour, so it is built without masks even when
  // they are asked for.
  const bool use_masks = masked && batch > 1;
  const std::int64_t b = batch;
  // These lengths size the masks and the positions, so they must agree with what the two
  // convolutions really produce.
  const std::int64_t t1 = stage1_frames(n_mel_frames);
  const std::int64_t t2 = stage2_frames(n_mel_frames);
  const std::int32_t d = h.d_model;

  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mel_frames, h.num_mels, b);
  if (g.mel_in == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  ggml_set_name(g.mel_in, "mel.in");
  ggml_set_input(g.mel_in);
  if (use_masks) {
    g.stage1_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, b);
    ggml_set_name(g.stage1_mask, "enc.pre_encode.mask_s1");
    ggml_set_input(g.stage1_mask);
    g.stage2_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t2, 1, b);
    ggml_set_name(g.stage2_mask, "enc.pre_encode.mask_s2");
    ggml_set_input(g.stage2_mask);
  }

  ggml_tensor* x = subsample_stage(ctx, g.mel_in, t.pre_conv0_weight, t.pre_conv0_bias, g.stage1_mask);
  x = subsample_stage(ctx, x, t.pre_conv2_weight, t.pre_conv2_bias, g.stage2_mask);  // [T2, D, B]
  // The blocks work along the feature width, so it becomes the first dimension from here on.
  x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));                              // [D, T2, B]
  ggml_set_name(x, "enc.subsample.out");
  g.subsample_out = x;
  transcribe_dump_keep_output(x);

  // Without blocks the subsampled frames are the result. In this case enc_out stays [D, T2, B],
  // not the transposed layout of a full build, and encoded is not set.
  if (t.blocks.empty()) {
    g.enc_out = x;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, x);
    return g;
  }

  if (use_masks) {
    // Both masks describe the same T2 frames but differ in shape: the batch is the fourth
    // dimension for the attention scores and the third for the convolution data.
    g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, 1, b);
    ggml_set_name(g.attn_pad_mask, "enc.attn_pad_mask");
    ggml_set_input(g.attn_pad_mask);
    g.conv_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t2, 1, b, 1);
    ggml_set_name(g.conv_pad_mask, "enc.conv_pad_mask");
    ggml_set_input(g.conv_pad_mask);
  }
  // One position per subsampled frame, shared by all clips of the batch.
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t2);
  ggml_set_name(g.positions, "enc.positions");
  ggml_set_input(g.positions);

  conformer::EncoderConfig conv_config;
  conv_config.d_model = d;
  conv_config.n_head = h.n_heads;
  conv_config.conv_kernel = h.conv_kernel;
  conv_config.direct_pointwise = transcribe_conv_direct_pw_enabled(backend_name) ? 1 : 0;
  conv_config.conv_norm_kind = conformer::kConvNormLayerNorm;
  conv_config.conv_pad_mask = g.conv_pad_mask;

  const int n_layers = static_cast<int>(t.blocks.size());
  // The block just before the middle: 16 layers give 7, and 2 give 0. A single layer gives -1,
  // which matches no index in the loop, so mid_out is not set.
  g.mid_index = n_layers / 2 - 1;
  g.last_index = n_layers - 1;
  for (int i = 0; i < n_layers; ++i) {
    const GigaamBlockTensors& w = t.blocks[static_cast<std::size_t>(i)];
    ggml_tensor* y = conformer::ffn_half_step(ctx, x, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_linear1_weight,
                                              w.ff1_linear1_bias, w.ff1_linear2_weight, w.ff1_linear2_bias);
    if (y == nullptr) {
      return refused(g);
    }
    // Only the attention branch sees the normalised input; the sum uses y as it is. The
    // convolution below follows the same pattern with z.
    ggml_tensor* z = ggml_add(ctx, y,
                              rotary_mhsa(ctx, transcribe_layer_norm(ctx, y, w.norm_attn_weight, w.norm_attn_bias),
                                          g.positions, w, d, h.n_heads, non_cpu, g.attn_pad_mask));
    ggml_tensor* conv = conformer::conv_module(ctx, transcribe_layer_norm(ctx, z, w.norm_conv_weight, w.norm_conv_bias),
                                               conv_weights(w), conv_config);
    if (conv == nullptr) {
      return refused(g);
    }
    ggml_tensor* u = ggml_add(ctx, z, conv);
    ggml_tensor* v = conformer::ffn_half_step(ctx, u, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_linear1_weight,
                                              w.ff2_linear1_bias, w.ff2_linear2_weight, w.ff2_linear2_bias);
    x = transcribe_layer_norm(ctx, v, w.norm_out_weight, w.norm_out_bias);
    // One block can match several of these conditions, as with a single layer, which is both first
    // and last. The name comes from the index, so naming it twice gives the same name.
    if (i == 0) {
      g.block0_after_attn = z;
      g.block0_after_conv = u;
      g.block0_out = x;
      name_block(x, 0);
      transcribe_dump_keep_output(z);
      transcribe_dump_keep_output(u);
      transcribe_dump_keep_output(x);
    }
    if (i == g.mid_index) {
      g.mid_out = x;
      name_block(x, i);
      transcribe_dump_keep_output(x);
    }
    if (i == g.last_index) {
      g.last_out = x;
      name_block(x, i);
      transcribe_dump_keep_output(x);
    }
  }
  if (g.mid_index < 0) {
    g.mid_index = -1;
  }
  g.encoded = x;
  // Replaces the block name that the loop gave this tensor, since a tensor has one name. last_out
  // still points to it.
  ggml_set_name(x, "rnnt.encoded");
  // Read after every compute by both decoders, so no allocator may hand its memory to a later node.
  ggml_set_output(x);
  // The transpose is only a view of encoded; the copy gives the output its own contiguous memory.
  g.enc_out = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T2, D, B]
  ggml_set_name(g.enc_out, "enc.out");
  transcribe_dump_keep_output(g.enc_out);
  // The node count grows with the number of layers, so the capacity is set explicitly. The last
  // argument leaves out gradients.
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  // Expanding from the final node alone is enough, as everything above, encoded included, is among
  // its ancestors.
  ggml_build_forward_expand(g.graph, g.enc_out);
  return g;
}

}  // namespace transcribe::gigaam
