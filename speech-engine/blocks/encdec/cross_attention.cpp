// Cross-attention of the decoder over the encoder output held in the cross cache: T tokens of one
// utterance, or one token for each utterance of a batch.
#include "speech-engine/blocks/encdec/attention.h"
#include "speech-engine/blocks/encdec/detail/arg_check.h"
#include "speech-engine/blocks/encdec/detail/attention_core.h"

#include "speech-engine/blocks/common/attention_core.h"

#include <cstdint>

namespace transcribe {

namespace {

using encdec::KvCache;
using encdec::detail::ArgCheck;
using encdec::detail::checked_product;
using encdec::detail::Projection;

// Shared by both cross builders. The cache tensors must hold (layer + 1) * n_batch * T_enc *
// d_model elements, which covers the layers up to and including this one. With layer 2, one
// utterance, T_enc 100 and d_model 512 that is 3 * 1 * 100 * 512 = 153600.
void check_cross(ArgCheck& check, const KvCache& cache, const Projection& query, const Projection& output, int d_model,
                 int layer, int T_enc, std::int64_t n_batch) {
  check.expect(layer >= 0, "layer %d is negative", layer);
  check.expect(T_enc >= 1, "T_enc (%d) must be positive", T_enc);
  // The size is worked out only while no check has failed, the caller's earlier ones included, so
  // a negative layer or a zero T_enc does not enter the product.
  if (check.ok()) {
    // `layer` is widened before the + 1, so the largest int does not overflow.
    const std::int64_t needed = checked_product(std::int64_t{layer} + 1, n_batch, T_enc, d_model);
    check.cache("kv_cross_k", cache.kv_cross_k, needed);
    check.cache("kv_cross_v", cache.kv_cross_v, needed);
  }
  check.weight("query weight", query.weight, d_model);
  check.bias("query bias", query.bias, d_model);
  check.weight("output weight", output.weight, d_model);
  check.bias("output bias", output.bias, d_model);
}

}  // namespace

namespace encdec {

ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* hidden, const KvCache& cache, ggml_tensor* query_weight,
                        ggml_tensor* query_bias, ggml_tensor* output_weight, ggml_tensor* output_bias, int n_head,
                        int d_model, int layer, int T_enc, bool flash) {
  const Projection query{query_weight, query_bias};
  const Projection output{output_weight, output_bias};
  ArgCheck check("encdec::cross_attn");
  check.expect(ctx != nullptr, "ctx is null");
  check.heads(n_head, d_model);
  // T is not a parameter but whatever hidden->ne[1] holds, so -1 stands where the batched form
  // passes its expected B.
  check.activation("hidden", hidden, d_model, -1);
  check_cross(check, cache, query, output, d_model, layer, T_enc, 1);
  if (!check.ok()) {
    return nullptr;
  }

  const int head_dim = d_model / n_head;
  // Counted in elements, in 64 bits. T_enc must be the value the cache was filled with, because it
  // sets where each layer after the first begins.
  const std::int64_t layer_start = std::int64_t{layer} * T_enc * d_model;
  ggml_tensor* queries = blocks::split_heads(ctx, detail::project(ctx, query, hidden), n_head);
  // Keys and values share one layout, so the same start serves both. With a single utterance there
  // is no second slice to step to, hence the stride of 0.
  ggml_tensor* keys = detail::head_view(ctx, cache.kv_cross_k, head_dim, n_head, d_model, T_enc, 1, 0, layer_start);
  ggml_tensor* values = detail::head_view(ctx, cache.kv_cross_v, head_dim, n_head, d_model, T_enc, 1, 0, layer_start);
  return detail::attend(ctx, queries, keys, values, nullptr, flash, output);
}

}  // namespace encdec

ggml_tensor* transcribe_cross_attn_step_batched(ggml_context* ctx, ggml_tensor* hidden, const encdec::KvCache& cache,
                                                ggml_tensor* cross_mask, ggml_tensor* query_weight,
                                                ggml_tensor* query_bias, ggml_tensor* output_weight,
                                                ggml_tensor* output_bias, int n_head, int d_model, int layer, int T_enc,
                                                int B) {
  namespace detail = encdec::detail;
  const Projection query{query_weight, query_bias};
  const Projection output{output_weight, output_bias};
  ArgCheck check("transcribe_cross_attn_step_batched");
  check.expect(ctx != nullptr, "ctx is null");
  check.heads(n_head, d_model);
  check.expect(B >= 1, "B (%d) must be positive", B);
  check.activation("hidden", hidden, d_model, B);
  check_cross(check, cache, query, output, d_model, layer, T_enc, B);
  check.mask("cross mask", cross_mask, true, true, T_enc, 1, n_head, B);
  if (!check.ok()) {
    return nullptr;
  }

  const int head_dim = d_model / n_head;
  // The batched cache runs layer, utterance, frame. With T_enc 100, d_model 512 and B 4 the stride
  // is 51200 elements, layer 1 starts at 204800, and utterance 2 of that layer at 204800 + 2 *
  // 51200 = 307200.
  const std::int64_t utterance_stride = std::int64_t{T_enc} * d_model;
  const std::int64_t layer_start = std::int64_t{layer} * B * utterance_stride;
  // The columns of `hidden` are separate utterances here, not successive tokens of one, so each
  // column's heads must stay with that utterance's keys and mask row.
  ggml_tensor* queries = blocks::split_heads_per_column(ctx, detail::project(ctx, query, hidden), n_head);
  ggml_tensor* keys =
      detail::head_view(ctx, cache.kv_cross_k, head_dim, n_head, d_model, T_enc, B, utterance_stride, layer_start);
  ggml_tensor* values =
      detail::head_view(ctx, cache.kv_cross_v, head_dim, n_head, d_model, T_enc, B, utterance_stride, layer_start);
  return detail::attend(ctx, queries, keys, values, cross_mask, true, output);
}

}  // namespace transcribe
