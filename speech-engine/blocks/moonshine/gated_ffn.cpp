/*
 * Builds a feed-forward graph in which one projection supplies both the values and their gates,
 * and a second projection maps the gated product back.
 */
#include "speech-engine/blocks/moonshine/gated_ffn.h"

#include "speech-engine/blocks/common/linear.h"

namespace transcribe::moonshine {

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b, ggml_tensor* fc2_w,
                       ggml_tensor* fc2_b, std::int64_t inner) {
  ggml_tensor* h = blocks::linear(ctx, x, fc1_w, fc1_b);
  const std::int64_t n = h->ne[1];
  ggml_tensor* value = ggml_view_2d(ctx, h, inner, n, h->nb[1], 0);
  // The gate starts `inner` elements into each column: 16 bytes for inner 4 in F32.
  ggml_tensor* gate = ggml_view_2d(ctx, h, inner, n, h->nb[1], static_cast<std::size_t>(inner) * ggml_element_size(h));
  // Each view skips half of every column, so both are packed before use.
  ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, ggml_cont(ctx, gate)), ggml_cont(ctx, value));
  return blocks::linear(ctx, gated, fc2_w, fc2_b);
}

}  // namespace transcribe::moonshine
