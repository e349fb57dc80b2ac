// Builders of im2col and the convolutions: the direct depthwise kernel, and the compositions of
// im2col with a matrix product.
#include "ggml-compat/src/graph/conv_params.h"

using namespace ggml_core;

namespace {

// Output positions of a strided, dilated window over an input padded by p on both sides. The
// padded input must hold at least one whole window.
int64_t conv_output_size(int64_t input, int64_t kernel, int stride, int pad, int dilation) {
  GGML_ASSERT(stride > 0 && dilation > 0 && pad >= 0);
  GGML_ASSERT(kernel >= 1);
  const int64_t reach = input + 2 * static_cast<int64_t>(pad) - static_cast<int64_t>(dilation) * (kernel - 1) - 1;
  GGML_ASSERT(reach >= 0 && "the padded input is shorter than the dilated kernel");
  return reach / stride + 1;
}

// The convolution compositions gather in F16 unless the kernel is BF16.
ggml_type gather_type(const ggml_tensor* kernel) {
  return kernel->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

}  // namespace

extern "C" {

struct ggml_tensor* ggml_im2col(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b, int s0, int s1,
                                int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
  int64_t ne[4];
  if (is_2D) {
    GGML_ASSERT(a->ne[2] == b->ne[2]);
    const int64_t ow = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    const int64_t oh = conv_output_size(b->ne[1], a->ne[1], s1, p1, d1);
    ne[0] = a->ne[0] * a->ne[1] * a->ne[2];
    ne[1] = ow;
    ne[2] = oh;
    ne[3] = b->ne[3];
  } else {
    GGML_ASSERT(a->ne[1] == b->ne[1]);
    GGML_ASSERT(b->ne[3] == 1);
    ne[0] = a->ne[0] * a->ne[1];
    ne[1] = conv_output_size(b->ne[0], a->ne[0], s0, p0, d0);
    ne[2] = b->ne[2];
    ne[3] = 1;
  }
  ggml_tensor* result = ggml_new_tensor(ctx, dst_type, 4, ne);
  set_window_params(result, {s0, s1, p0, p1, d0, d1});
  set_op_param_i32(result, kIm2colIs2dSlot, is_2D ? 1 : 0);
  result->op = GGML_OP_IM2COL;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

struct ggml_tensor* ggml_conv_1d(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b, int s0, int p0,
                                 int d0) {
  ggml_tensor* im = ggml_im2col(ctx, a, b, s0, 0, p0, 0, d0, 0, false, gather_type(a));  // [IC·K, OW, N]
  const int64_t ow = im->ne[1];
  const int64_t n = im->ne[2];
  const int64_t oc = a->ne[2];
  // [OW·N, OC]: memory runs over (ow, n, oc)
  ggml_tensor* product =
      ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im, im->ne[0], ow * n), ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], oc));
  if (n == 1) {
    return ggml_reshape_3d(ctx, product, ow, oc, 1);
  }
  // Several inputs: bring each input's channels together so the result really is [OW, OC, N].
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, product, ow, n, oc), 0, 2, 1, 3));
}

struct ggml_tensor* ggml_conv_2d(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b, int s0, int s1,
                                 int p0, int p1, int d0, int d1) {
  ggml_tensor* im = ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, true, gather_type(a));  // [IC·KH·KW, OW, OH, N]
  const int64_t ow = im->ne[1];
  const int64_t oh = im->ne[2];
  const int64_t n = im->ne[3];
  const int64_t oc = a->ne[3];
  ggml_tensor* product = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, im, im->ne[0], ow * oh * n),
                                      ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1] * a->ne[2], oc));
  // [OW, OH, N, OC] in memory; the result puts the output channels before the batch
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, product, ow, oh, n, oc), 0, 1, 3, 2));
}

struct ggml_tensor* ggml_conv_2d_dw(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b, int s0,
                                    int s1, int p0, int p1, int d0, int d1) {
  // every channel becomes an image of one channel, gathered in the kernel's type
  const int64_t c = b->ne[2];
  const int64_t n = b->ne[3];
  GGML_ASSERT(a->ne[2] * a->ne[3] == c);
  ggml_tensor* kernel = ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, c);
  ggml_tensor* images = ggml_reshape_4d(ctx, b, b->ne[0], b->ne[1], 1, c * n);
  ggml_tensor* im = ggml_im2col(ctx, kernel, images, s0, s1, p0, p1, d0, d1, true, a->type);  // [KW·KH, OW, OH, C·N]
  const int64_t ow = im->ne[1];
  const int64_t oh = im->ne[2];
  ggml_tensor* product = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, a, a->ne[0] * a->ne[1], 1, c, 1),
                                      ggml_reshape_4d(ctx, im, im->ne[0], ow * oh, c, n));  // [1, OW·OH, C, N]
  return ggml_reshape_4d(ctx, product, ow, oh, c, n);
}

struct ggml_tensor* ggml_conv_2d_dw_direct(struct ggml_context* ctx, struct ggml_tensor* a, struct ggml_tensor* b,
                                           int stride0, int stride1, int pad0, int pad1, int dilation0, int dilation1) {
  GGML_ASSERT(a->ne[2] == 1);
  GGML_ASSERT(a->ne[3] == b->ne[2]);
  const int64_t ow = conv_output_size(b->ne[0], a->ne[0], stride0, pad0, dilation0);
  const int64_t oh = conv_output_size(b->ne[1], a->ne[1], stride1, pad1, dilation1);
  ggml_tensor* result = ggml_new_tensor_4d(ctx, b->type, ow, oh, b->ne[2], b->ne[3]);
  if (ggml_is_contiguous_channels(b)) {
    // channel-major input (C, W, H, N in memory) gives a channel-major result
    GGML_ASSERT(ggml_blck_size(b->type) == 1);
    const size_t ts = ggml_type_size(b->type);
    result->nb[2] = ts;
    result->nb[0] = ts * static_cast<size_t>(result->ne[2]);
    result->nb[1] = result->nb[0] * static_cast<size_t>(ow);
    result->nb[3] = result->nb[1] * static_cast<size_t>(oh);
  }
  set_window_params(result, {stride0, stride1, pad0, pad1, dilation0, dilation1});
  result->op = GGML_OP_CONV_2D_DW;
  result->src[0] = a;
  result->src[1] = b;
  return result;
}

}  // extern "C"
