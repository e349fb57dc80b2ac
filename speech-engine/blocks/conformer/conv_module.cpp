// The conformer convolution module: pointwise expansion with a gated linear unit, depthwise
// convolution over time (with a left-context cache when streaming), norm, SiLU, pointwise.
#include "speech-engine/blocks/conformer/encoder_blocks.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/blocks/conformer/detail/graph_helpers.h"
#include "speech-engine/blocks/conformer/detail/weight_checks.h"
#include "speech-engine/blocks/conformer/graph_ops.h"
#include "speech-engine/core/log/engine_log.h"

namespace transcribe::conformer {
namespace {

constexpr const char* kConvModuleOp = "conformer conv_module";

// The fill is a graph node, so the caller has no zero tensor to upload. The F32 type has to match
// the frames it is concatenated with.
ggml_tensor* zero_frames(ggml_context* ctx, std::int64_t frames, std::int64_t c, std::int64_t n) {
  return ggml_fill(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, frames, c, n), 0.0f);
}

// First pointwise convolution and gating, answered time-major [T, C, N] and contiguous.
ggml_tensor* pointwise_gate(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, bool direct) {
  const std::int64_t c = x->ne[0];
  const std::int64_t t = x->ne[1];
  const std::int64_t n = x->ne[2];
  ggml_tensor* gate = nullptr;
  // A convolution of width 1 is a matrix product over channels, so with channels already first the
  // kernel can be applied as a [C, 2C] matrix and no im2col is needed.
  if (direct) {
    ggml_tensor* kernel = ggml_reshape_2d(ctx, w.conv_pw1_weight, c, 2 * c);
    ggml_tensor* h = blocks::product(ctx, kernel, x, blocks::Accumulation::f32_for_f16);  // [2C, T, N]
    h = detail::add_optional(ctx, h, w.conv_pw1_bias);
    ggml_tensor* a = ggml_view_3d(ctx, h, c, t, n, h->nb[1], h->nb[2], 0);
    // The second half of the 2C channels gates the first. Channels are on axis 0 here, so the
    // offset is C elements: 1024 bytes for C = 256 in F32.
    ggml_tensor* b = ggml_view_3d(ctx, h, c, t, n, h->nb[1], h->nb[2], static_cast<std::size_t>(c) * h->nb[0]);
    gate = ggml_permute(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, b)), 1, 0, 2, 3);
  } else {
    ggml_tensor* xt = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, C, N]
    ggml_tensor* h = detail::add_channel_bias(ctx, transcribe_conv1d(ctx, w.conv_pw1_weight, xt, 1, 0, 1),
                                              w.conv_pw1_bias);  // [T, 2C, N]
    ggml_tensor* a = ggml_view_3d(ctx, h, t, c, n, h->nb[1], h->nb[2], 0);
    // In this form channels are on axis 1, so the gate half starts C whole rows of T frames
    // further on.
    ggml_tensor* b = ggml_view_3d(ctx, h, t, c, n, h->nb[1], h->nb[2], static_cast<std::size_t>(c) * h->nb[1]);
    gate = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
  }
  // The direct branch ends in a permuted view; the copy packs it for the steps that follow.
  return ggml_cont(ctx, gate);
}

// Every kind other than the layer norm takes the per-channel scale and shift. Input and output are
// both [T, C, N].
ggml_tensor* conv_norm(ggml_context* ctx, ggml_tensor* y, const LayerWeights& w, const EncoderConfig& config) {
  if (config.conv_norm_kind == kConvNormLayerNorm) {
    // The layer norm works along axis 0, so channels are moved there and moved back afterwards.
    ggml_tensor* channels_first = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [C, T, N]
    ggml_tensor* normed = transcribe_layer_norm(ctx, channels_first, w.conv_ln_weight, w.conv_ln_bias);
    return ggml_cont(ctx, ggml_permute(ctx, normed, 1, 0, 2, 3));
  }
  return transcribe_channel_affine(ctx, y, w.conv_bn_scale, w.conv_bn_shift);
}

}  // namespace

// Takes frames as [C, T, N] and returns the same shape, so the caller can add the result to its
// residual. The checks come before any node is built, so a refusal from them leaves nothing behind
// in the graph.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* normed, const LayerWeights& weights,
                         const EncoderConfig& config) {
  if (ctx == nullptr || detail::refuse_geometry(kConvModuleOp, config, normed) ||
      detail::refuse_missing(kConvModuleOp, weights, {21, 23, 25})) {
    return nullptr;
  }
  // Only the weight of the norm that will be used is demanded; a model need not carry both.
  if (config.conv_norm_kind == kConvNormLayerNorm ? detail::refuse_missing(kConvModuleOp, weights, {29})
                                                  : detail::refuse_missing(kConvModuleOp, weights, {27})) {
    return nullptr;
  }
  const std::int64_t kernel_width = weights.conv_dw_weight->ne[0];
  if (config.conv_kernel < 1 || config.conv_kernel != kernel_width) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: conv kernel %d differs from the depthwise weight's width %lld",
                   kConvModuleOp, config.conv_kernel, static_cast<long long>(kernel_width));
    return nullptr;
  }
  // Kernel 9 gives 4 + 4. An even kernel has no equal split: 8 gives 3 + 3, which the sum check
  // refuses, so it needs explicit pads such as 7 + 0.
  int left = (config.conv_kernel - 1) / 2;
  int right = left;
  // Explicit pads count only as a pair; if either is negative, the symmetric default stays.
  if (config.conv_pad_left >= 0 && config.conv_pad_right >= 0) {
    left = config.conv_pad_left;
    right = config.conv_pad_right;
  }
  if (left + right != config.conv_kernel - 1) {
    // Any other sum would change the frame count and break the residual connection.
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: conv pads %d + %d do not fit kernel %d", kConvModuleOp, left, right,
                   config.conv_kernel);
    return nullptr;
  }
  const std::int64_t c = config.d_model;
  const std::int64_t n = normed->ne[2];
  // The cache is checked only when it will be used, that is with unequal pads and some left
  // context. With equal pads it is ignored.
  if (config.conv_cache != nullptr && left != right && left > 0 &&
      (config.conv_cache->ne[0] != left || config.conv_cache->ne[1] != c || config.conv_cache->ne[2] != n)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: conv cache is not [%d, %lld, %lld]", kConvModuleOp, left,
                   static_cast<long long>(c), static_cast<long long>(n));
    return nullptr;
  }

  // The im2col pointwise form covers one utterance; batches always take the direct form.
  const bool direct_pw = config.direct_pointwise != 0 || n > 1;
  ggml_tensor* x = pointwise_gate(ctx, normed, weights, direct_pw);  // [T, C, N]
  // The mask comes before the depthwise convolution, which mixes neighbouring frames; frames it
  // zeroes then add nothing to the valid ones beside them.
  if (config.conv_pad_mask != nullptr) {
    x = ggml_mul(ctx, x, config.conv_pad_mask);
  }

  // Equal pads are left to the convolution itself. Unequal ones are joined on as frames and the
  // convolution pads by 0: kernel 9 with pads 8 + 0 turns 20 frames into 28, and 28 - 9 + 1 gives
  // 20 again.
  int conv_padding = left;
  if (left != right) {
    if (left > 0) {
      if (config.conv_cache != nullptr) {
        x = ggml_concat(ctx, config.conv_cache, x, 0);
        if (config.conv_cache_out != nullptr && config.graph != nullptr) {
          // Takes the last frames of old cache plus chunk, before any right padding is added, so
          // padding zeros never enter the cache. With left = 8 and a chunk of 3, it keeps 5 old
          // frames and 3 new ones.
          ggml_tensor* tail = ggml_view_3d(ctx, x, left, c, n, x->nb[1], x->nb[2],
                                           static_cast<std::size_t>(x->ne[0] - left) * x->nb[0]);
          // The copy depends on the concatenation, so the old cache is read before the target is
          // written, even if they share storage. Nothing else uses the copy, hence the explicit
          // expand.
          ggml_build_forward_expand(config.graph, ggml_cpy(ctx, tail, config.conv_cache_out));
        }
      } else {
        // Without a cache, the frames before the start count as silence in feature space, that is
        // zeros.
        x = ggml_concat(ctx, zero_frames(ctx, left, c, n), x, 0);
      }
    }
    if (right > 0) {
      x = ggml_concat(ctx, x, zero_frames(ctx, right, c, n), 0);
    }
    conv_padding = 0;
  }

  const bool direct_dw = config.direct_depthwise != 0 || n > 1;
  ggml_tensor* y = direct_dw ? detail::depthwise_direct(ctx, weights.conv_dw_weight, x, 1, conv_padding, 1)
                             : transcribe_conv1d_batched(ctx, weights.conv_dw_weight, x, 1, conv_padding, 1);
  y = detail::add_channel_bias(ctx, y, weights.conv_dw_bias);  // [T, C, N]
  y = ggml_silu(ctx, conv_norm(ctx, y, weights, config));

  // Mirrors the choice made for the first pointwise step. The direct form ends with channels first
  // and needs no final permute; the other form stays time first until the return.
  if (direct_pw) {
    ggml_tensor* channels_first = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [C, T, N]
    ggml_tensor* out = blocks::product(ctx, ggml_reshape_2d(ctx, weights.conv_pw2_weight, c, c), channels_first,
                                       blocks::Accumulation::f32_for_f16);
    return detail::add_optional(ctx, out, weights.conv_pw2_bias);
  }
  ggml_tensor* out = detail::add_channel_bias(ctx, transcribe_conv1d(ctx, weights.conv_pw2_weight, y, 1, 0, 1),
                                              weights.conv_pw2_bias);  // [T, C, N]
  // Returns to channels first, the layout of the input, so that the residual sum lines up.
  return ggml_cont(ctx, ggml_permute(ctx, out, 1, 0, 2, 3));
}

}  // namespace transcribe::conformer
