// One conformer block and its half-step feed-forward, with the streaming cache writes of the
// attention input or of the projected keys and values.
#include "speech-engine/blocks/conformer/encoder_blocks.h"

#include "speech-engine/blocks/common/graph_ops.h"
#include "speech-engine/blocks/common/linear.h"
#include "speech-engine/blocks/conformer/detail/graph_helpers.h"
#include "speech-engine/blocks/conformer/detail/weight_checks.h"
#include "speech-engine/core/log/engine_log.h"

namespace transcribe::conformer {
namespace {

constexpr const char* kBlockOp = "conformer block";

// Hands over the node while the graph is still being built, so the callback can name or keep the
// tensor but finds no computed values in it. Without taps or a callback this does nothing.
void tap(const Taps* taps, const char* name, ggml_tensor* t) {
  if (taps != nullptr && taps->callback != nullptr) {
    taps->callback(taps->user, name, t);
  }
}

// The next chunk's cache: the last L frames of old cache + new frames (L = the cache's length).
ggml_tensor* next_cache(ggml_context* ctx, ggml_tensor* old_cache, ggml_tensor* fresh) {
  const std::int64_t l = old_cache->ne[1];
  const std::int64_t t = fresh->ne[1];
  // Frames lie on axis 1. With l = 8 and t = 3, the view skips the 3 oldest cached frames, keeps 5
  // and appends the 3 new ones, so the length stays 8.
  if (t < l) {
    ggml_tensor* kept = ggml_view_3d(ctx, old_cache, old_cache->ne[0], l - t, old_cache->ne[2], old_cache->nb[1],
                                     old_cache->nb[2], static_cast<std::size_t>(t) * old_cache->nb[1]);
    return ggml_concat(ctx, kept, fresh, 1);
  }
  // The chunk alone fills the cache: with l = 8 and t = 10 the view starts at frame 2. At t = l it
  // covers the whole chunk and nothing of the old cache remains.
  return ggml_view_3d(ctx, fresh, fresh->ne[0], l, fresh->ne[2], fresh->nb[1], fresh->nb[2],
                      static_cast<std::size_t>(t - l) * fresh->nb[1]);
}

// Copies the next cache into its target when the graph computes. `reader` (the tensor that
// consumes the old cache in this chunk) is put in the graph first, so a target that shares its
// storage with the old cache is not overwritten before it is read.
void write_cache(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* reader, ggml_tensor* old_cache, ggml_tensor* fresh,
                 ggml_tensor* target) {
  ggml_build_forward_expand(graph, reader);
  // The block's output does not depend on this copy, so it has to be put in the graph explicitly
  // or it would not run.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, next_cache(ctx, old_cache, fresh), target));
}

// Checks what the concatenation along axis 1 needs: equal width, batch size and type. The frame
// counts may differ, so axis 1 is only logged.
bool cache_fits(const char* what, const ggml_tensor* cache, const ggml_tensor* y) {
  if (cache->ne[0] != y->ne[0] || cache->ne[2] != y->ne[2] || cache->type != y->type) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s cache [%lld, %lld, %lld] does not match the chunk [%lld, %lld, %lld]",
                   kBlockOp, what, static_cast<long long>(cache->ne[0]), static_cast<long long>(cache->ne[1]),
                   static_cast<long long>(cache->ne[2]), static_cast<long long>(y->ne[0]),
                   static_cast<long long>(y->ne[1]), static_cast<long long>(y->ne[2]));
    return false;
  }
  return true;
}

// Picks one of three forms: no cache, a cache of attention inputs, or caches of projected keys and
// values. The attention input cache is also the switch for streaming: when it is null, the K and V
// caches are not looked at. A null result means refusal, and block passes it on.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* y, ggml_tensor* positional, const LayerWeights& w,
                       const EncoderConfig& config) {
  ggml_tensor* input_cache = config.attn_input_cache;
  if (input_cache == nullptr) {
    return rel_pos_mhsa(ctx, y, positional, w, config, nullptr, nullptr, nullptr);
  }
  const bool write = config.graph != nullptr;
  if (config.k_cache == nullptr || config.v_cache == nullptr) {
    if (!cache_fits("attention input", input_cache, y)) return nullptr;
    // Old frames go before the new ones to keep time order. This concatenation is also the reader
    // handed to write_cache, since it is what consumes the old cache.
    ggml_tensor* kv_input = ggml_concat(ctx, input_cache, y, 1);
    if (write && config.attn_input_cache_out != nullptr) {
      write_cache(ctx, config.graph, kv_input, input_cache, y, config.attn_input_cache_out);
    }
    return rel_pos_mhsa(ctx, kv_input, positional, w, config, y, nullptr, nullptr);
  }
  if (!cache_fits("K", config.k_cache, y) || !cache_fits("V", config.v_cache, y) ||
      detail::refuse_missing(kBlockOp, w, {10, 12})) {
    return nullptr;
  }
  // Only the new chunk is projected; earlier frames come from the caches already projected, which
  // saves repeating those products for every chunk.
  ggml_tensor* k = blocks::linear(ctx, y, w.attn_k_weight, w.attn_k_bias);
  ggml_tensor* v = blocks::linear(ctx, y, w.attn_v_weight, w.attn_v_bias);
  ggml_tensor* keys = ggml_concat(ctx, config.k_cache, k, 1);
  ggml_tensor* values = ggml_concat(ctx, config.v_cache, v, 1);
  // Both targets are required, so the K and V caches move forward together or not at all.
  if (write && config.k_cache_out != nullptr && config.v_cache_out != nullptr) {
    write_cache(ctx, config.graph, keys, config.k_cache, k, config.k_cache_out);
    write_cache(ctx, config.graph, values, config.v_cache, v, config.v_cache_out);
  }
  return rel_pos_mhsa(ctx, y, positional, w, config, nullptr, keys, values);
}

}  // namespace

// Adds half of a normalised two-layer feed-forward branch to its input. The three biases may be
// null; the other tensors are required.
ggml_tensor* ffn_half_step(ggml_context* ctx, ggml_tensor* hidden, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                           ggml_tensor* up_weight, ggml_tensor* up_bias, ggml_tensor* down_weight,
                           ggml_tensor* down_bias) {
  if (ctx == nullptr || hidden == nullptr || norm_weight == nullptr || up_weight == nullptr || down_weight == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "conformer ffn_half_step: null input, norm or projection weight");
    return nullptr;
  }
  ggml_tensor* y = transcribe_layer_norm(ctx, hidden, norm_weight, norm_bias);
  ggml_tensor* h = ggml_silu(ctx, blocks::linear(ctx, y, up_weight, up_bias));
  ggml_tensor* o = blocks::linear(ctx, h, down_weight, down_bias);
  // Only the branch is halved, the residual passes unscaled. The down projection must return to
  // the width of hidden for the addition to fit.
  return ggml_add(ctx, hidden, ggml_scale(ctx, o, 0.5f));
}

// Chains feed-forward, attention, convolution and a second feed-forward, each added to the running
// sum, and normalises the end result. When streaming, attention may already have put cache writes
// into config.graph before the convolution refuses, so a null answer does not mean the graph is
// untouched.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* hidden, ggml_tensor* positional, const LayerWeights& weights,
                   const EncoderConfig& config, const Taps* taps) {
  if (ctx == nullptr || detail::refuse_geometry(kBlockOp, config, hidden) ||
      detail::refuse_missing(kBlockOp, weights, {0, 2, 4, 6, 19, 31, 33, 35, 37})) {
    return nullptr;
  }
  const LayerWeights& w = weights;
  ggml_tensor* x1 = ffn_half_step(ctx, hidden, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_up_weight, w.ff1_up_bias,
                                  w.ff1_down_weight, w.ff1_down_bias);
  tap(taps, "after_ff1", x1);

  // Only the branch sees the normalised frames; the sum below adds its result to x1 as it was.
  ggml_tensor* y = transcribe_layer_norm(ctx, x1, w.norm_attn_weight, w.norm_attn_bias);
  ggml_tensor* attn = attention(ctx, y, positional, w, config);
  if (attn == nullptr) {
    // Building on a missing attention result would leave a graph that cannot be computed.
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: attention could not be built; block refused", kBlockOp);
    return nullptr;
  }
  ggml_tensor* x2 = ggml_add(ctx, x1, attn);
  tap(taps, "after_attn", x2);

  ggml_tensor* conv = conv_module(ctx, transcribe_layer_norm(ctx, x2, w.norm_conv_weight, w.norm_conv_bias), w, config);
  if (conv == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: convolution module could not be built; block refused", kBlockOp);
    return nullptr;
  }
  // The sum relies on conv_module keeping the frame count, which is why that function refuses pads
  // that do not add up to the kernel width less one.
  ggml_tensor* x3 = ggml_add(ctx, x2, conv);
  tap(taps, "after_conv", x3);

  ggml_tensor* x4 = ffn_half_step(ctx, x3, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_up_weight, w.ff2_up_bias,
                                  w.ff2_down_weight, w.ff2_down_bias);
  tap(taps, "after_ff2", x4);

  // Unlike the norms above, this one acts on the whole sum and not on a branch, so the block's
  // output is itself normalised.
  ggml_tensor* out = transcribe_layer_norm(ctx, x4, w.norm_out_weight, w.norm_out_bias);
  tap(taps, "out", out);
  return out;
}

}  // namespace transcribe::conformer
