/*
 * Builds the parts of a decoder layer as ggml graph nodes and vets a builder's arguments; no
 * number is computed here, only when the finished graph runs. The checks log a reason and return
 * false where ggml would otherwise stop the process on a bad shape. A layer takes its queries,
 * keys and values from head_inputs, stores keys and values through cache_rows, reads them back per
 * head through cache_heads, and passes them to attend. attention_residual and feed_forward then
 * each add a branch to the hidden state. The functions keep no state: everything passes through
 * the context, the graph and the cache tensors.
 */
#include "speech-engine/blocks/causal_lm/detail/layer_parts.h"

#include "speech-engine/blocks/common/attention_core.h"
#include "speech-engine/core/log/engine_log.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace transcribe::causal_lm::detail {

namespace {

// Null counts as a mismatch, so an optional weight must be tested for null before this is asked.
bool is_vector_of(const ggml_tensor* t, std::int64_t n) {
  return t != nullptr && t->ne[0] == n && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool is_matrix_of(const ggml_tensor* t, std::int64_t ne0, std::int64_t ne1) {
  return t != nullptr && t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1;
}

}  // namespace

// vsnprintf bounds the write, so a reason longer than 511 characters is cut short.
void refuse(const char* op, const char* format, ...) {
  char reason[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  transcribe_log(TRANSCRIBE_LOG_ERROR, "causal_lm %s: invalid args (%s)", op, reason);
}

// The order of the tests matters: each block reads only pointers and divides only by sizes that an
// earlier one has accepted. `shape` is written on success only.
bool check_layer(const char* op, ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& w,
                 const HParams& hp, const KvCache& cache, std::int32_t layer, std::int64_t ne1, std::int64_t ne2,
                 LayerShape& shape) {
  if (ctx == nullptr || graph == nullptr) {
    refuse(op, "no graph context or graph");
    return false;
  }
  if (x == nullptr) {
    refuse(op, "no input hidden state");
    return false;
  }
  if (w.attn_norm == nullptr || w.ffn_norm == nullptr || w.wq == nullptr || w.wk == nullptr || w.wv == nullptr ||
      w.wo == nullptr || w.gate_up == nullptr || w.down == nullptr) {
    refuse(op, "layer weights incomplete");
    return false;
  }
  // Each key/value head serves a whole group of query heads, hence the divisibility. The rotary
  // embedding turns elements in pairs, hence the even head_dim.
  if (hp.n_head < 1 || hp.n_head_kv < 1 || hp.n_head % hp.n_head_kv != 0 || hp.head_dim < 2 || hp.head_dim % 2 != 0) {
    refuse(op, "head layout n_head=%d n_head_kv=%d head_dim=%d", hp.n_head, hp.n_head_kv, hp.head_dim);
    return false;
  }
  // The width is read from the attention norm; the other weights and the hidden state are then
  // measured against it.
  const std::int64_t d = w.attn_norm->ne[0];
  const std::int64_t q_width = std::int64_t{hp.n_head} * hp.head_dim;
  const std::int64_t kvw = std::int64_t{hp.n_head_kv} * hp.head_dim;
  // gate_up stacks the gate rows on the up rows and the gating halves them again: 8192 rows here
  // need a `down` that takes 4096.
  const std::int64_t ffn_rows = w.gate_up->ne[1];
  const bool weights_fit =
      is_vector_of(w.attn_norm, d) && is_vector_of(w.ffn_norm, d) && is_matrix_of(w.wq, d, q_width) &&
      is_matrix_of(w.wk, d, kvw) && is_matrix_of(w.wv, d, kvw) && is_matrix_of(w.wo, q_width, d) &&
      (w.q_norm == nullptr || is_vector_of(w.q_norm, hp.head_dim)) &&
      (w.k_norm == nullptr || is_vector_of(w.k_norm, hp.head_dim)) && ffn_rows > 0 && ffn_rows % 2 == 0 &&
      is_matrix_of(w.gate_up, d, ffn_rows) && is_matrix_of(w.down, ffn_rows / 2, d) &&
      (w.ffn_scale == nullptr || is_vector_of(w.ffn_scale, d));
  if (!weights_fit) {
    refuse(op, "layer weight shapes do not fit d=%lld n_head=%d n_head_kv=%d head_dim=%d", static_cast<long long>(d),
           hp.n_head, hp.n_head_kv, hp.head_dim);
    return false;
  }
  if (x->type != GGML_TYPE_F32 || x->ne[0] != d || x->ne[1] != ne1 || x->ne[2] != ne2 || x->ne[3] != 1) {
    refuse(op, "hidden state must be F32 [%lld, %lld, %lld], got [%lld, %lld, %lld, %lld]", static_cast<long long>(d),
           static_cast<long long>(ne1), static_cast<long long>(ne2), static_cast<long long>(x->ne[0]),
           static_cast<long long>(x->ne[1]), static_cast<long long>(x->ne[2]), static_cast<long long>(x->ne[3]));
    return false;
  }
  if (cache.k == nullptr || cache.v == nullptr || cache.n_ctx < 1 || cache.n_seq < 1 ||
      cache.k->type != cache.v->type || ggml_nelements(cache.k) != ggml_nelements(cache.v)) {
    refuse(op, "cache not allocated");
    return false;
  }
  // One layer takes n_ctx x n_seq rows of width kvw. With 100 positions, 2 sequences and kvw 512
  // that is 102400 elements, so a cache of 409600 holds 4 layers and accepts indices 0 to 3.
  const std::int64_t layer_elements = std::int64_t{cache.n_ctx} * cache.n_seq * kvw;
  if (ggml_nelements(cache.k) % layer_elements != 0) {
    refuse(op, "cache of %lld elements does not hold layers of %d x %d positions of width %lld",
           static_cast<long long>(ggml_nelements(cache.k)), cache.n_seq, cache.n_ctx, static_cast<long long>(kvw));
    return false;
  }
  const std::int64_t n_layers = ggml_nelements(cache.k) / layer_elements;
  if (layer < 0 || layer >= n_layers) {
    refuse(op, "layer %d outside [0, %lld)", layer, static_cast<long long>(n_layers));
    return false;
  }
  shape = LayerShape{d, kvw, n_layers};
  return true;
}

bool check_index(const char* op, const char* what, ggml_tensor* t, ggml_type type, std::int64_t ne0, std::int64_t ne1) {
  if (t == nullptr || t->type != type || t->ne[0] != ne0 || t->ne[1] != ne1 || t->ne[2] != 1 || t->ne[3] != 1 ||
      !ggml_is_contiguous(t)) {
    refuse(op, "%s must be %s [%lld, %lld]", what, ggml_type_name(type), static_cast<long long>(ne0),
           static_cast<long long>(ne1));
    return false;
  }
  return true;
}

bool check_mask(const char* op, ggml_tensor* mask, std::int64_t keys, std::int64_t queries, std::int64_t batch,
                const HParams& hp, bool flash) {
  // Tests for null first, so the reads of the mask in the next condition are reached only with a
  // tensor.
  const bool type_ok = mask != nullptr && (mask->type == GGML_TYPE_F16 || (!flash && mask->type == GGML_TYPE_F32));
  // Sizes in dims 2 and 3 fit when they divide: with 8 heads, 1, 2, 4 or 8 passes and 3 is
  // refused. Extra query rows are allowed, missing ones are not.
  if (!type_ok || !ggml_is_contiguous(mask) || mask->ne[0] != keys || mask->ne[1] < queries ||
      hp.n_head % mask->ne[2] != 0 || batch % mask->ne[3] != 0) {
    refuse(op, "mask must be %s [%lld, >= %lld, heads, %lld]", flash ? "F16" : "F16 or F32",
           static_cast<long long>(keys), static_cast<long long>(queries), static_cast<long long>(batch));
    return false;
  }
  return true;
}

ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x) {
  return blocks::product(ctx, weight, x, blocks::Accumulation::f32_for_f16);
}

HeadInputs head_inputs(ggml_context* ctx, ggml_tensor* x, const LayerWeights& w, const HParams& hp,
                       ggml_tensor* positions, std::int64_t tokens, std::int64_t batch) {
  ggml_tensor* xn = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_eps), w.attn_norm);
  // The reshape needs only that tokens x batch equals the product of the hidden state's dims 1 and
  // 2. Tokens land in dim 2, where ggml's rotary embedding expects one position per entry.
  ggml_tensor* q = ggml_reshape_4d(ctx, project(ctx, w.wq, xn), hp.head_dim, hp.n_head, tokens, batch);
  ggml_tensor* k = ggml_reshape_4d(ctx, project(ctx, w.wk, xn), hp.head_dim, hp.n_head_kv, tokens, batch);
  ggml_tensor* v = ggml_reshape_4d(ctx, project(ctx, w.wv, xn), hp.head_dim, hp.n_head_kv, tokens, batch);
  // The per-head norms come after the split, so they run over head_dim and not the full width, and
  // before the rotation, because an elementwise weight does not commute with it.
  if (w.q_norm != nullptr) {
    q = ggml_mul(ctx, ggml_rms_norm(ctx, q, hp.rms_eps), w.q_norm);
  }
  if (w.k_norm != nullptr) {
    k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.rms_eps), w.k_norm);
  }
  // A frequency scale of 1 and an extension factor of 0 leave plain rotary embedding; the original
  // context length and the last two values then have no effect.
  const auto rotate = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig, hp.rope_theta,
                         1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  ggml_tensor* q_rot = rotate(q);
  // Zero or less leaves the core's own scale. Example: head_dim 64 and a scale of 1/64 multiply
  // the queries by 8/64 = 0.125, and the core's division by 8 gives 1/64.
  if (hp.attn_scale > 0.0f) {
    q_rot = ggml_scale(ctx, q_rot, hp.attn_scale * std::sqrt(static_cast<float>(hp.head_dim)));
  }
  return HeadInputs{q_rot, rotate(k), v};
}

// A view, not a copy: writing to it changes the cache. With kvw 512 in F16 a row is 1024 bytes, so
// first_row 10 starts at byte 10240 and a batch_stride of 100 puts batch entries 102400 bytes
// apart.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache, std::int64_t kvw, std::int64_t first_row,
                        std::int64_t n_rows, std::int64_t batch, std::int64_t batch_stride) {
  const std::size_t row = static_cast<std::size_t>(kvw) * ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, kvw, n_rows, batch, row, row * static_cast<std::size_t>(batch_stride),
                      row * static_cast<std::size_t>(first_row));
}

// The heads of a row lie side by side, so stepping a whole row in dim 1 and one head in dim 2
// shows the cache per head without moving data. The result is not contiguous when there is more
// than one head and row.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const HParams& hp, std::int64_t first_row,
                         std::int64_t n_rows, std::int64_t batch, std::int64_t batch_stride) {
  const std::size_t element = ggml_element_size(cache);
  const std::size_t head = static_cast<std::size_t>(hp.head_dim) * element;
  const std::size_t row = head * static_cast<std::size_t>(hp.n_head_kv);
  return ggml_view_4d(ctx, cache, hp.head_dim, n_rows, hp.n_head_kv, batch, row, head,
                      row * static_cast<std::size_t>(batch_stride), row * static_cast<std::size_t>(first_row));
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HParams& hp, bool flash) {
  const std::int64_t n_kv = k->ne[1];
  ggml_tensor* qp = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [head_dim, n_q, n_head, batch]
  if (flash) {
    return blocks::attention_core(ctx, qp, k, v, mask, true);
  }
  // Query head h reads key/value head h / (n_head / n_head_kv): repeat each key/value head
  // over its group, then treat the groups as query heads.
  const std::int64_t group = hp.n_head / hp.n_head_kv;
  // The copy is needed because a reshape wants contiguous data. The size-1 dim before the heads
  // keeps copies of a head adjacent: 8 query heads over 2 give 0,0,0,0,1,1,1,1, where repeating
  // the head dim itself would give 0,1,0,1. The head count takes the batch dim, so only a batch of
  // one fits.
  const auto spread = [&](ggml_tensor* t) {
    ggml_tensor* heads = ggml_reshape_4d(ctx, ggml_cont(ctx, t), hp.head_dim, n_kv, 1, hp.n_head_kv);
    ggml_tensor* repeated = ggml_repeat_4d(ctx, heads, hp.head_dim, n_kv, group, hp.n_head_kv);
    return ggml_reshape_3d(ctx, repeated, hp.head_dim, n_kv, hp.n_head);
  };
  return blocks::attention_core(ctx, qp, spread(k), spread(v), mask, false, blocks::Accumulation::f32_for_f16);
}

ggml_tensor* attention_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attention, const LayerWeights& w,
                                const HParams& hp) {
  // Restores the hidden state's token and batch dims, so that the sum below matches x.
  ggml_tensor* flat = ggml_reshape_3d(ctx, attention, attention->ne[0], x->ne[1], x->ne[2]);
  ggml_tensor* branch = project(ctx, w.wo, flat);
  // A scale of exactly 1 adds no node to the graph.
  if (hp.residual_scale != 1.0f) branch = ggml_scale(ctx, branch, hp.residual_scale);
  return ggml_add(ctx, x, branch);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x2, const LayerWeights& w, const HParams& hp) {
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x2, hp.rms_eps), w.ffn_norm);
  if (w.ffn_scale != nullptr) {
    y = ggml_mul(ctx, y, w.ffn_scale);
  }
  // The first half of the rows goes through SiLU and multiplies the second half, so gate rows must
  // come first in gate_up; swapping them changes the result without any shape error.
  ggml_tensor* gated = ggml_swiglu(ctx, project(ctx, w.gate_up, y));
  ggml_tensor* branch = project(ctx, w.down, gated);
  if (hp.residual_scale != 1.0f) branch = ggml_scale(ctx, branch, hp.residual_scale);
  return ggml_add(ctx, x2, branch);
}

// A view taken straight from the cache tensor has no edge to these writes. They must therefore
// enter the graph before the attention that reads the new rows, since nodes run in the order they
// were added.
void expand_writes(ggml_cgraph* graph, ggml_tensor* key_write, ggml_tensor* value_write) {
  ggml_build_forward_expand(graph, key_write);
  ggml_build_forward_expand(graph, value_write);
}

}  // namespace transcribe::causal_lm::detail
