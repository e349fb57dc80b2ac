// Builders of the attention operations: flash attention (with its precision and sinks), sinks on
// soft_max, and rotary position embedding.
#include "ggml-compat/src/graph/tensor_impl.h"

using namespace ggml_core;

namespace {

// Builds graph nodes for attention operations without computing anything. Each builder checks
// shapes, creates the result tensor, and records parameters in numbered slots and operands in src.
// The sinks and precision functions instead edit an existing node in place, after its builder has
// run. Slot and src numbers are the contract with whatever reads the node, so they must not be
// renumbered on one side alone.
constexpr int kFlashSinksSrc = 4;
constexpr int kSoftMaxSinksSrc = 2;

// Sinks hold one F32 value per head along the first dimension.
void check_sinks(const ggml_tensor* sinks, int64_t n_head) {
  GGML_ASSERT(sinks->type == GGML_TYPE_F32);
  GGML_ASSERT(sinks->ne[0] == n_head);
}

}  // namespace

extern "C" {

void ggml_soft_max_add_sinks(struct ggml_tensor* a, struct ggml_tensor* sinks) {
  GGML_ASSERT(a != nullptr && a->op == GGML_OP_SOFT_MAX);
  if (sinks != nullptr) {
    check_sinks(sinks, a->src[0]->ne[2]);
  }
  // Null is accepted and clears sinks set earlier.
  a->src[kSoftMaxSinksSrc] = sinks;
}

struct ggml_tensor* ggml_rope_ext(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                  struct ggml_tensor* c, int n_dims, int mode, int n_ctx_orig, float freq_base,
                                  float freq_scale, float ext_factor, float attn_factor, float beta_fast,
                                  float beta_slow) {
  GGML_ASSERT((mode & 1) == 0);
  GGML_ASSERT(ggml_is_vector(b));
  GGML_ASSERT(b->type == GGML_TYPE_I32);
  // One position for each index of the third dimension of a.
  GGML_ASSERT(b->ne[0] == a->ne[2]);
  // Values are rotated in pairs, hence the even count; entries beyond n_dims are allowed.
  GGML_ASSERT(n_dims > 0 && n_dims % 2 == 0 && n_dims <= a->ne[0]);
  if (c != nullptr) {
    GGML_ASSERT(c->type == GGML_TYPE_F32);
    // One factor per rotated pair: n_dims of 64 needs at least 32.
    GGML_ASSERT(c->ne[0] >= n_dims / 2);
  }
  ggml_tensor* result = ggml_dup_tensor(ctx, a);
  // This slot and slot 3 are written as 0 but still hold their places, so the later numbers stay
  // fixed.
  set_op_param_i32(result, 0, 0);  // n_past
  set_op_param_i32(result, 1, n_dims);
  set_op_param_i32(result, 2, mode);
  set_op_param_i32(result, 3, 0);  // n_ctx
  set_op_param_i32(result, 4, n_ctx_orig);
  set_op_param_f32(result, 5, freq_base);
  set_op_param_f32(result, 6, freq_scale);
  set_op_param_f32(result, 7, ext_factor);
  set_op_param_f32(result, 8, attn_factor);
  set_op_param_f32(result, 9, beta_fast);
  set_op_param_f32(result, 10, beta_slow);
  // slots 11-14 (multi-section rotary) and 15 (rotation start) stay 0
  result->op = GGML_OP_ROPE;
  result->src[0] = a;
  result->src[1] = b;
  // May be null, as c is optional.
  result->src[2] = c;
  return result;
}

struct ggml_tensor* ggml_flash_attn_ext(struct ggml_context* ctx, struct ggml_tensor* q, struct ggml_tensor* k,
                                        struct ggml_tensor* v, struct ggml_tensor* mask, float scale, float max_bias,
                                        float logit_softcap) {
  // Queries and keys are multiplied as dot products, so their rows must be equally long.
  GGML_ASSERT(k->ne[0] == q->ne[0]);
  GGML_ASSERT(v->ne[1] == k->ne[1]);
  GGML_ASSERT(v->ne[2] == k->ne[2]);
  // Key/value heads may be shared: 32 query heads over 8 key heads gives 4 queries to each.
  GGML_ASSERT(q->ne[2] % k->ne[2] == 0);
  GGML_ASSERT(q->ne[3] == k->ne[3] && k->ne[3] == v->ne[3]);
  if (mask != nullptr) {
    GGML_ASSERT(mask->type == GGML_TYPE_F16);
    GGML_ASSERT(ggml_is_contiguous(mask));
    GGML_ASSERT(mask->ne[0] == k->ne[1]);
    // The mask may have more rows than there are queries, but needs one column per key.
    GGML_ASSERT(mask->ne[1] >= q->ne[1]);
    // A mask with a single head or batch entry is repeated across all of them.
    GGML_ASSERT(q->ne[2] % mask->ne[2] == 0);
    GGML_ASSERT(q->ne[3] % mask->ne[3] == 0);
  }
  // one output row per (head, query): already permuted relative to q
  ggml_tensor* result = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
  set_op_param_f32(result, 0, scale);
  set_op_param_f32(result, 1, max_bias);
  set_op_param_f32(result, 2, logit_softcap);
  // Holds until ggml_flash_attn_ext_set_prec overwrites slot 3, which the getter reads back.
  set_op_param_i32(result, 3, GGML_PREC_DEFAULT);
  result->op = GGML_OP_FLASH_ATTN_EXT;
  result->src[0] = q;
  result->src[1] = k;
  result->src[2] = v;
  result->src[3] = mask;
  return result;
}

void ggml_flash_attn_ext_set_prec(struct ggml_tensor* a, enum ggml_prec prec) {
  GGML_ASSERT(a != nullptr && a->op == GGML_OP_FLASH_ATTN_EXT);
  set_op_param_i32(a, 3, prec);
}

enum ggml_prec ggml_flash_attn_ext_get_prec(const struct ggml_tensor* a) {
  GGML_ASSERT(a != nullptr && a->op == GGML_OP_FLASH_ATTN_EXT);
  return static_cast<enum ggml_prec>(get_op_param_i32(a, 3));
}

void ggml_flash_attn_ext_add_sinks(struct ggml_tensor* a, struct ggml_tensor* sinks) {
  GGML_ASSERT(a != nullptr && a->op == GGML_OP_FLASH_ATTN_EXT);
  if (sinks != nullptr) {
    // src[0] is q, so the count follows the query heads, not the possibly fewer key heads.
    check_sinks(sinks, a->src[0]->ne[2]);
  }
  a->src[kFlashSinksSrc] = sinks;
}

}  // extern "C"
