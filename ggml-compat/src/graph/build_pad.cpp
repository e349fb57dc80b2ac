// Builders of padding: zeros (or wrapped copies) around a tensor.
#include "ggml-compat/src/graph/conv_params.h"

using namespace ggml_core;

extern "C" {

// Pads only the far end of each dimension; the left pads passed on are zero.
struct ggml_tensor* ggml_pad(struct ggml_context* ctx, struct ggml_tensor* a, int p0, int p1, int p2, int p3) {
  return ggml_pad_ext(ctx, a, 0, p0, 0, p1, 0, p2, 0, p3);
}

struct ggml_tensor* ggml_pad_ext(struct ggml_context* ctx, struct ggml_tensor* a, int lp0, int rp0, int lp1, int rp1,
                                 int lp2, int rp2, int lp3, int rp3) {
  // The order, left then right for each dimension, is also the slot order 0 to 7 that is written
  // below.
  const int pads[8] = {lp0, rp0, lp1, rp1, lp2, rp2, lp3, rp3};
  for (int pad : pads) {
    GGML_ASSERT(pad >= 0);
  }
  // Each dimension grows by both of its pads: a size of 5 with a left pad of 1 and a right pad of
  // 2 becomes 8.
  ggml_tensor* result = ggml_new_tensor_4d(ctx, a->type, a->ne[0] + lp0 + rp0, a->ne[1] + lp1 + rp1,
                                           a->ne[2] + lp2 + rp2, a->ne[3] + lp3 + rp3);
  for (int i = 0; i < 8; ++i) {
    set_op_param_i32(result, i, pads[i]);
  }
  // Zero selects plain padding rather than wrap-around.
  set_op_param_i32(result, kPadCircularSlot, 0);
  result->op = GGML_OP_PAD;
  result->src[0] = a;
  return result;
}

}  // extern "C"
