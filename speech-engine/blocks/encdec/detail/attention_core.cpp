/*
 * Adds the nodes the attention builders have in common. head_view turns a flat cache slice into
 * per-head keys or values without copying, and attend combines them with the queries and applies
 * the output projection.
 */
#include "speech-engine/blocks/encdec/detail/attention_core.h"

#include "speech-engine/blocks/common/attention_core.h"

namespace transcribe::encdec::detail {

ggml_tensor* project(ggml_context* ctx, const Projection& projection, ggml_tensor* x) {
  return blocks::linear(ctx, x, projection.weight, projection.bias);
}

std::size_t byte_offset(const ggml_tensor* cache, std::int64_t elements) {
  // Element 512 of an F16 cache lies at byte 1024.
  return static_cast<std::size_t>(elements) * ggml_element_size(cache);
}

ggml_tensor* head_view(ggml_context* ctx, ggml_tensor* cache, int head_dim, int n_head, int d_model,
                       std::int64_t n_positions, std::int64_t n_batch, std::int64_t utterance_stride,
                       std::int64_t start) {
  // Positions lie d_model elements apart and heads head_dim apart within one: with d_model 512 and
  // head_dim 64, head 2 of position 3 begins 3 x 512 + 2 x 64 = 1664 elements after `start`.
  const std::size_t position_bytes = byte_offset(cache, d_model);
  const std::size_t head_bytes = byte_offset(cache, head_dim);
  if (n_batch == 1) {
    return ggml_view_3d(ctx, cache, head_dim, n_positions, n_head, position_bytes, head_bytes,
                        byte_offset(cache, start));
  }
  return ggml_view_4d(ctx, cache, head_dim, n_positions, n_head, n_batch, position_bytes, head_bytes,
                      byte_offset(cache, utterance_stride), byte_offset(cache, start));
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash,
                    const Projection& output) {
  return project(ctx, output, blocks::attention_core(ctx, q, k, v, mask, flash));
}

}  // namespace transcribe::encdec::detail
