// im2col (1-D and 2-D), conv_1d, conv_2d and the two depthwise convolutions against plain loops,
// on odd shapes with strides, dilations, paddings, views and the accepted types.
#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ggml_test;

namespace {

// Gives the value a tensor of this type would hold, widened back to double. F16 goes through the
// half-precision conversion and any other type is rounded to float, so it does not model BF16.
double round_to(ggml_type type, double x) {
  return type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))) : static_cast<float>(x);
}

// Counts the window positions along one dimension. Input 11, kernel 5, stride 2, pad 2 and
// dilation 2 give (11 + 4 - 8 - 1) / 2 + 1 = 4. The division drops a last partial step. The
// dilated window must fit in the padded input and the stride must not be zero.
int64_t out_size(int64_t input, int64_t kernel, int stride, int pad, int dilation) {
  return (input + 2 * pad - dilation * (kernel - 1) - 1) / stride + 1;
}

// Element (iw, ih, c, n) of an image, 0 outside its width and height.
double image_at(const ggml_tensor* b, int64_t iw, int64_t ih, int64_t c, int64_t n) {
  // Padding positions reach this function as negative or too large coordinates and must be caught
  // before the element is read. Channel and batch indices are not checked, so callers keep them in
  // range.
  if (iw < 0 || iw >= b->ne[0] || ih < 0 || ih >= b->ne[1]) {
    return 0.0;
  }
  return get_element(b, iw, ih, c, n);
}

// Suffix 0 on stride, pad and dilation belongs to the width and suffix 1 to the height. The layout
// describes how the source image lies in memory, while its logical shape stays [iw, ih, ic, n].
struct Im2col2dCase {
  const char* name;
  int64_t kw, kh, ic, iw, ih, n;
  int s0, s1, p0, p1, d0, d1;
  ggml_type src, dst;
  Layout layout;
};

TEST(OpsIm2col, TwoDimensionalMatchesReference) {
  // The second case gives a 4 by 4 grid of windows, and each output row has 3 channels * 3 * 5 =
  // 45 values. In the last case a 7-wide kernel meets 5 + 2 * 1 = 7 padded columns, so exactly one
  // window fits.
  const Im2col2dCase cases[] = {
      {"3x3, pad 1", 3, 3, 2, 7, 5, 1, 1, 1, 1, 1, 1, 1, GGML_TYPE_F32, GGML_TYPE_F32, Layout::Contiguous},
      {"5x3, stride 2x1, dilation 2x1, pad 2x0, f16 from f32, batch 3", 5, 3, 3, 11, 6, 3, 2, 1, 2, 0, 2, 1,
       GGML_TYPE_F32, GGML_TYPE_F16, Layout::Contiguous},
      {"1x1, stride 2, channels strided", 1, 1, 4, 9, 7, 2, 2, 2, 0, 0, 1, 1, GGML_TYPE_F32, GGML_TYPE_F32,
       Layout::Permuted},
      {"2x4, stride 1x2, pads 1x3, dilation 1x2, f16 from f16, columns strided", 2, 4, 3, 6, 9, 2, 1, 2, 1, 3, 1, 2,
       GGML_TYPE_F16, GGML_TYPE_F16, Layout::Transposed},
      {"kernel as wide as the padded input", 7, 1, 1, 5, 1, 1, 1, 1, 1, 0, 1, 1, GGML_TYPE_F32, GGML_TYPE_F16,
       Layout::Contiguous},
  };
  uint32_t seed = 100;
  for (const Im2col2dCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    // the kernel supplies only its shape: its memory is never written or read
    ggml_tensor* a = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F16, c.kw, c.kh, c.ic, 5);
    const int64_t b_ne[4] = {c.iw, c.ih, c.ic, c.n};
    ggml_tensor* b = make_input(ctx.get(), c.src, b_ne, c.layout, seed++);
    ggml_tensor* out = ggml_im2col(ctx.get(), a, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, true, c.dst);
    const int64_t ow = out_size(c.iw, c.kw, c.s0, c.p0, c.d0);
    const int64_t oh = out_size(c.ih, c.kh, c.s1, c.p1, c.d1);
    ASSERT_EQ(out->type, c.dst);
    ASSERT_EQ(out->ne[0], c.ic * c.kh * c.kw);
    ASSERT_EQ(out->ne[1], ow);
    ASSERT_EQ(out->ne[2], oh);
    ASSERT_EQ(out->ne[3], c.n);
    // The order of the stored parameters is stride, pad and dilation, width before height in each
    // pair, then 1 for the two-dimensional form.
    const int32_t params[7] = {c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, 1};
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(out->op_params[i], params[i]) << "slot " << i;
    }
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    // Inside one output row the channel runs slowest and the kernel column fastest. The outer
    // loops then follow dimensions 1, 2 and 3 of the result: window column, window row, image.
    for (int64_t n = 0; n < c.n; ++n)
      for (int64_t y = 0; y < oh; ++y)
        for (int64_t x = 0; x < ow; ++x)
          for (int64_t ic = 0; ic < c.ic; ++ic)
            for (int64_t kh = 0; kh < c.kh; ++kh)
              for (int64_t kw = 0; kw < c.kw; ++kw) {
                // Maps a kernel tap back to the source. With stride 2, dilation 2 and pad 2 on 11
                // columns, window 0 tap 0 gives -2 and window 3 tap 4 gives 6 + 8 - 2 = 12, both
                // padding and so zero.
                const double v = image_at(b, x * c.s0 + kw * c.d0 - c.p0, y * c.s1 + kh * c.d1 - c.p1, ic, n);
                expected.push_back(round_to(c.dst, v));
              }
    // Values are copied or rounded once, never summed, so the comparison is exact.
    EXPECT_EQ(read_all(out), expected);
  }
}

struct Im2col1dCase {
  const char* name;
  int64_t k, ic, iw, n;
  int s0, p0, d0;
  ggml_type src, dst;
  Layout layout;
};

// In the one-dimensional form the data is [time, channels, batch] and the result [channels * k,
// windows, batch]. The kernel's channels therefore sit in dimension 1 instead of 2.
TEST(OpsIm2col, OneDimensionalMatchesReference) {
  const Im2col1dCase cases[] = {
      {"k 3, pad 1", 3, 4, 10, 1, 1, 1, 1, GGML_TYPE_F32, GGML_TYPE_F32, Layout::Contiguous},
      {"k 5, stride 2, dilation 3, pad 4, f16 from f32, batch 3", 5, 2, 17, 3, 2, 4, 3, GGML_TYPE_F32, GGML_TYPE_F16,
       Layout::Contiguous},
      {"k 1, stride 3, channels and batch swapped in memory", 1, 3, 8, 2, 3, 0, 1, GGML_TYPE_F16, GGML_TYPE_F16,
       Layout::Permuted},
      {"k 4 (even), strided time", 4, 3, 9, 2, 1, 2, 1, GGML_TYPE_F32, GGML_TYPE_F32, Layout::Transposed},
      // rows of 1,200 columns: more than the CPU stages at once, and not a multiple of it
      {"k 3, 400 channels, f16 from f32", 3, 400, 9, 1, 2, 1, 1, GGML_TYPE_F32, GGML_TYPE_F16, Layout::Contiguous},
      {"k 3, 400 channels, f16 from f16, strided time", 3, 400, 7, 1, 1, 1, 1, GGML_TYPE_F16, GGML_TYPE_F16,
       Layout::Transposed},
  };
  uint32_t seed = 200;
  for (const Im2col1dCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    ggml_tensor* a = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, c.k, c.ic, 2);
    const int64_t b_ne[4] = {c.iw, c.ic, c.n, 1};
    ggml_tensor* b = make_input(ctx.get(), c.src, b_ne, c.layout, seed++);
    // the second dimension's window arguments mean nothing in the 1-D form
    ggml_tensor* out = ggml_im2col(ctx.get(), a, b, c.s0, 0, c.p0, 0, c.d0, 0, false, c.dst);
    // For k 5, stride 2, dilation 3 and pad 4 over 17 samples this is (17 + 8 - 12 - 1) / 2 + 1 =
    // 7.
    const int64_t ow = out_size(c.iw, c.k, c.s0, c.p0, c.d0);
    ASSERT_EQ(out->ne[0], c.ic * c.k);
    ASSERT_EQ(out->ne[1], ow);
    ASSERT_EQ(out->ne[2], c.n);
    ASSERT_EQ(out->ne[3], 1);
    // Slot 6 is the form flag: 0 here, 1 in the two-dimensional test.
    EXPECT_EQ(out->op_params[6], 0);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    // dim 1 holds the channels in the 1-D form
    std::vector<double> expected;
    for (int64_t n = 0; n < c.n; ++n)
      for (int64_t x = 0; x < ow; ++x)
        for (int64_t ic = 0; ic < c.ic; ++ic)
          for (int64_t k = 0; k < c.k; ++k) {
            const int64_t iw = x * c.s0 + k * c.d0 - c.p0;
            // Time is the one coordinate that can fall into the padding. The channel and batch
            // indices come straight from their loops.
            const double v = iw >= 0 && iw < c.iw ? get_element(b, iw, ic, n, 0) : 0.0;
            expected.push_back(round_to(c.dst, v));
          }
    EXPECT_EQ(read_all(out), expected);
  }
}

struct TypeRuleCase {
  const char* name;
  ggml_type src, dst;
  bool supported;
};

// F32 data may be gathered into F32 or F16, and F16 data into F16. Widening F16 to F32 and any use
// of BF16 are refused when the graph is computed, not when it is built.
TEST(OpsIm2col, DestinationTypeRule) {
  const TypeRuleCase cases[] = {
      {"f32 from f32", GGML_TYPE_F32, GGML_TYPE_F32, true},    {"f16 from f32", GGML_TYPE_F32, GGML_TYPE_F16, true},
      {"f16 from f16", GGML_TYPE_F16, GGML_TYPE_F16, true},    {"f32 from f16", GGML_TYPE_F16, GGML_TYPE_F32, false},
      {"bf16 from f32", GGML_TYPE_F32, GGML_TYPE_BF16, false}, {"f16 from bf16", GGML_TYPE_BF16, GGML_TYPE_F16, false},
  };
  for (const TypeRuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context(1 << 20);
    ggml_tensor* a = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 3, 3, 2, 1);
    ggml_tensor* b = ggml_new_tensor_4d(ctx.get(), c.src, 6, 5, 2, 1);
    // Only the data is filled, since the kernel contributes nothing but its shape.
    fill_uniform(b, 7);
    ggml_tensor* out = ggml_im2col(ctx.get(), a, b, 1, 1, 1, 1, 1, 1, true, c.dst);
    EXPECT_EQ(compute(ctx.get(), out, 2), c.supported ? GGML_STATUS_SUCCESS : GGML_STATUS_FAILED);
  }
}

struct Conv2dCase {
  const char* name;
  int64_t kw, kh, ic, oc, iw, ih, n;
  int s0, s1, p0, p1, d0, d1;
  ggml_type kernel;
};

// Both the data and an F32 kernel pass through F16 on the way into the product.
TEST(OpsConv2d, MatchesReference) {
  const Conv2dCase cases[] = {
      {"3x3, stride 2, pad 1, f32 kernel, batch 2", 3, 3, 3, 4, 9, 7, 2, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32},
      {"5x3, dilation 2x1, pads 2x0, stride 1x2, f16 kernel", 5, 3, 2, 3, 12, 6, 1, 1, 2, 2, 0, 2, 1, GGML_TYPE_F16},
      {"1x1 pointwise, batch 3", 1, 1, 5, 3, 4, 3, 3, 1, 1, 0, 0, 1, 1, GGML_TYPE_F32},
      {"2x4 even kernel, stride 1x3, f16 kernel, batch 2", 2, 4, 1, 2, 7, 11, 2, 1, 3, 0, 1, 1, 1, GGML_TYPE_F16},
  };
  uint32_t seed = 300;
  for (const Conv2dCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const int64_t k_ne[4] = {c.kw, c.kh, c.ic, c.oc};
    const int64_t b_ne[4] = {c.iw, c.ih, c.ic, c.n};
    // Kernel and data take separate seeds, so the two operands are not filled from the same one.
    ggml_tensor* kernel = make_input(ctx.get(), c.kernel, k_ne, Layout::Contiguous, seed++);
    ggml_tensor* b = make_input(ctx.get(), GGML_TYPE_F32, b_ne, Layout::Contiguous, seed++);
    ggml_tensor* out = ggml_conv_2d(ctx.get(), kernel, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    const int64_t ow = out_size(c.iw, c.kw, c.s0, c.p0, c.d0);
    // Rounding down can leave source rows unused. For 6 rows, a 3-high kernel and stride 2 this
    // gives 3 / 2 + 1 = 2: the windows cover rows 0-2 and 2-4, and row 5 is never reached.
    const int64_t oh = out_size(c.ih, c.kh, c.s1, c.p1, c.d1);
    ASSERT_EQ(out->type, GGML_TYPE_F32);
    ASSERT_EQ(out->ne[0], ow);
    ASSERT_EQ(out->ne[1], oh);
    ASSERT_EQ(out->ne[2], c.oc);
    ASSERT_EQ(out->ne[3], c.n);
    EXPECT_TRUE(ggml_is_contiguous(out));
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (int64_t n = 0; n < c.n; ++n)
      for (int64_t o = 0; o < c.oc; ++o)
        for (int64_t y = 0; y < oh; ++y)
          for (int64_t x = 0; x < ow; ++x) {
            // Accumulated in double, with both factors first rounded to F16. Without that rounding
            // the reference would differ from the operator by the conversion error of its inputs.
            double sum = 0;
            for (int64_t ic = 0; ic < c.ic; ++ic)
              for (int64_t kh = 0; kh < c.kh; ++kh)
                for (int64_t kw = 0; kw < c.kw; ++kw) {
                  const double v = image_at(b, x * c.s0 + kw * c.d0 - c.p0, y * c.s1 + kh * c.d1 - c.p1, ic, n);
                  sum += round_to(GGML_TYPE_F16, get_element(kernel, kw, kh, ic, o)) * round_to(GGML_TYPE_F16, v);
                }
            expected.push_back(sum);
          }
    // The operator returns F32 sums while the reference adds in double, so the check allows a
    // small error instead of asking for equal bits.
    EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-5, 1e-5), 1.0);
  }
}

struct Conv1dCase {
  const char* name;
  int64_t k, ic, oc, iw, n;
  int s0, p0, d0;
  ggml_type kernel;
};

// Same reference as the two-dimensional test with the height removed. As there, data and kernel
// are both rounded to F16 before they are multiplied.
TEST(OpsConv1d, MatchesReference) {
  const Conv1dCase cases[] = {
      {"k 3, pad 1, one input", 3, 4, 5, 11, 1, 1, 1, 1, GGML_TYPE_F32},
      {"k 5, stride 2, dilation 2, pad 3, f16 kernel", 5, 3, 2, 19, 1, 2, 3, 2, GGML_TYPE_F16},
      {"k 3, stride 2, three inputs keep their own channels", 3, 2, 4, 9, 3, 2, 1, 1, GGML_TYPE_F32},
      {"k 4, dilation 3, two inputs, f16 kernel", 4, 3, 3, 16, 2, 1, 2, 3, GGML_TYPE_F16},
  };
  uint32_t seed = 400;
  for (const Conv1dCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const int64_t k_ne[4] = {c.k, c.ic, c.oc, 1};
    const int64_t b_ne[4] = {c.iw, c.ic, c.n, 1};
    ggml_tensor* kernel = make_input(ctx.get(), c.kernel, k_ne, Layout::Contiguous, seed++);
    ggml_tensor* b = make_input(ctx.get(), GGML_TYPE_F32, b_ne, Layout::Contiguous, seed++);
    ggml_tensor* out = ggml_conv_1d(ctx.get(), kernel, b, c.s0, c.p0, c.d0);
    // For k 5, stride 2, dilation 2 and pad 3 over 19 samples this is (19 + 6 - 8 - 1) / 2 + 1 =
    // 9.
    const int64_t ow = out_size(c.iw, c.k, c.s0, c.p0, c.d0);
    ASSERT_EQ(out->type, GGML_TYPE_F32);
    ASSERT_EQ(out->ne[0], ow);
    // Output channels come before the batch. The case with 4 output channels and 3 inputs expects
    // [5, 4, 3], so swapping the two would fail the shape check.
    ASSERT_EQ(out->ne[1], c.oc);
    ASSERT_EQ(out->ne[2], c.n);
    ASSERT_EQ(out->ne[3], 1);
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    std::vector<double> expected;
    for (int64_t n = 0; n < c.n; ++n)
      for (int64_t o = 0; o < c.oc; ++o)
        for (int64_t x = 0; x < ow; ++x) {
          double sum = 0;
          for (int64_t ic = 0; ic < c.ic; ++ic)
            for (int64_t k = 0; k < c.k; ++k) {
              // Sample index read by tap k of window x. It is negative in the left padding and at
              // least iw in the right padding, and both count as zero.
              const int64_t iw = x * c.s0 + k * c.d0 - c.p0;
              const double v = iw >= 0 && iw < c.iw ? get_element(b, iw, ic, n, 0) : 0.0;
              sum += round_to(GGML_TYPE_F16, get_element(kernel, k, ic, o, 0)) * round_to(GGML_TYPE_F16, v);
            }
          expected.push_back(sum);
        }
    EXPECT_LE(worst_error_ratio(read_all(out), expected, 1e-5, 1e-5), 1.0);
  }
}

enum class DwLayout {
  Contiguous,
  ChannelMajor,  // C, W, H, N in memory
  Strided,       // H and C swapped in memory
};

// Depthwise cases have a single channel count, c, shared by kernel, data and result. The data is
// [w, h, c, n] and the kernel [kw, kh, 1, c].
struct DwCase {
  const char* name;
  int64_t kw, kh, c, w, h, n;
  int s0, s1, p0, p1, d0, d1;
  ggml_type kernel;
  DwLayout layout;
};

// Returns an image whose logical shape is ne whatever the layout, so the reference can index all
// of them alike. Only the strides differ.
ggml_tensor* make_image(ggml_context* ctx, const int64_t (&ne)[4], DwLayout layout, uint32_t seed) {
  switch (layout) {
    case DwLayout::Contiguous: return make_input(ctx, GGML_TYPE_F32, ne, Layout::Contiguous, seed);
    case DwLayout::Strided: return make_input(ctx, GGML_TYPE_F32, ne, Layout::Permuted, seed);
    case DwLayout::ChannelMajor: {
      ggml_tensor* base = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[2], ne[0], ne[1], ne[3]);
      // Sends memory axis 0 (channels) to position 2, axis 1 (width) to 0 and axis 2 (height) to
      // 1. With 5 channels and width 7 the strides become nb[0] = 20, nb[1] = 140 and nb[2] = 4
      // bytes.
      ggml_tensor* t = ggml_permute(ctx, base, 2, 0, 1, 3);
      fill_uniform(t, seed);
      return t;
    }
  }
  // Not reached for the three enumerators; it gives the function a return value after the switch.
  return nullptr;
}

// Each output channel reads its own kernel slice and its own data channel, with no sum across
// channels. ow and oh are passed in, so the caller must give the sizes that match the case's
// strides, pads and dilations.
std::vector<double> reference_depthwise(const ggml_tensor* kernel, const ggml_tensor* b, const DwCase& c, int64_t ow,
                                        int64_t oh) {
  std::vector<double> expected;
  for (int64_t n = 0; n < c.n; ++n)
    for (int64_t ch = 0; ch < c.c; ++ch)
      for (int64_t y = 0; y < oh; ++y)
        for (int64_t x = 0; x < ow; ++x) {
          double sum = 0;
          for (int64_t kh = 0; kh < c.kh; ++kh)
            for (int64_t kw = 0; kw < c.kw; ++kw) {
              // Unlike the conv_1d and conv_2d references, nothing is rounded to F16 here. An F16
              // kernel simply contributes the values it stores.
              sum += get_element(kernel, kw, kh, 0, ch) *
                     image_at(b, x * c.s0 + kw * c.d0 - c.p0, y * c.s1 + kh * c.d1 - c.p1, ch, n);
            }
          expected.push_back(sum);
        }
  return expected;
}

TEST(OpsConv2dDwDirect, MatchesReferenceInEveryLayout) {
  // The time-only case has height 1 and kernel height 1. Kernel 5 with dilation 2 spans 9 samples,
  // and pad 4 on both sides keeps the length: (13 + 8 - 8 - 1) / 1 + 1 = 13.
  const DwCase cases[] = {
      {"3x3, pad 1", 3, 3, 3, 8, 6, 2, 1, 1, 1, 1, 1, 1, GGML_TYPE_F32, DwLayout::Contiguous},
      {"3x3, stride 2, pad 1, f16 kernel", 3, 3, 4, 9, 7, 1, 2, 2, 1, 1, 1, 1, GGML_TYPE_F16, DwLayout::Contiguous},
      {"time-only kernel over [T, 1, C, N], dilation 2", 5, 1, 6, 13, 1, 3, 1, 1, 4, 0, 2, 1, GGML_TYPE_F32,
       DwLayout::Contiguous},
      {"channel-major, stride 2, pad 1", 3, 3, 5, 7, 8, 2, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32, DwLayout::ChannelMajor},
      {"channel-major, even kernel, dilation 1x2, f16 kernel", 2, 3, 3, 6, 9, 1, 1, 1, 0, 2, 1, 2, GGML_TYPE_F16,
       DwLayout::ChannelMajor},
      {"strided view, stride 1x2", 3, 2, 3, 5, 4, 2, 1, 2, 1, 0, 1, 1, GGML_TYPE_F32, DwLayout::Strided},
  };
  uint32_t seed = 500;
  for (const DwCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const int64_t k_ne[4] = {c.kw, c.kh, 1, c.c};
    const int64_t b_ne[4] = {c.w, c.h, c.c, c.n};
    ggml_tensor* kernel = make_input(ctx.get(), c.kernel, k_ne, Layout::Contiguous, seed++);
    ggml_tensor* b = make_image(ctx.get(), b_ne, c.layout, seed++);
    ggml_tensor* out = ggml_conv_2d_dw_direct(ctx.get(), kernel, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    const int64_t ow = out_size(c.w, c.kw, c.s0, c.p0, c.d0);
    const int64_t oh = out_size(c.h, c.kh, c.s1, c.p1, c.d1);
    // Pins the builder to one dedicated operator, not a chain of im2col and a product.
    ASSERT_EQ(out->op, GGML_OP_CONV_2D_DW);
    ASSERT_EQ(out->type, GGML_TYPE_F32);
    ASSERT_EQ(out->ne[0], ow);
    ASSERT_EQ(out->ne[1], oh);
    ASSERT_EQ(out->ne[2], c.c);
    ASSERT_EQ(out->ne[3], c.n);
    // The result keeps the data's channel-major order: channels are adjacent in memory and a step
    // in width skips all of them, so 5 channels give nb[0] = 20 bytes. The strided view instead
    // yields an ordinary contiguous result.
    if (c.layout == DwLayout::ChannelMajor) {
      EXPECT_TRUE(ggml_is_contiguous_channels(out));
      EXPECT_EQ(out->nb[2], sizeof(float));
      EXPECT_EQ(out->nb[0], sizeof(float) * c.c);
    } else {
      EXPECT_TRUE(ggml_is_contiguous(out));
    }
    // Holds for both memory orders and shows that the result has no gaps between elements.
    EXPECT_EQ(ggml_nbytes(out), sizeof(float) * static_cast<size_t>(ggml_nelements(out)));
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), out));
    // One reference serves all layouts because the comparison is made in logical order, not in
    // memory order.
    EXPECT_LE(worst_error_ratio(read_all(out), reference_depthwise(kernel, b, c, ow, oh), 1e-6, 1e-5), 1.0);
  }
}

// Builds both depthwise forms from the same kernel and data tensors, checks the direct one against
// the plain loops, then checks the im2col one against the direct result.
TEST(OpsConv2dDw, DirectAndIm2colFormsAgree) {
  // Kernel 5 with dilation 3 spans 13 columns, so pad 6 keeps the width of 17. The last case uses
  // different strides, pads and dilations on the two axes, so mixing up the axes changes the
  // result.
  const DwCase cases[] = {
      {"3x3, pad 1, batch 2", 3, 3, 4, 8, 7, 2, 1, 1, 1, 1, 1, 1, GGML_TYPE_F32, DwLayout::Contiguous},
      {"3x3, stride 2, pad 1", 3, 3, 5, 11, 9, 1, 2, 2, 1, 1, 1, 1, GGML_TYPE_F32, DwLayout::Contiguous},
      {"5x1, dilation 3, pad 6x0", 5, 1, 3, 17, 2, 2, 1, 1, 6, 0, 3, 1, GGML_TYPE_F32, DwLayout::Contiguous},
      {"2x4, stride 2x1, dilation 1x2, pads 0x3", 2, 4, 2, 7, 10, 3, 2, 1, 0, 3, 1, 2, GGML_TYPE_F32,
       DwLayout::Contiguous},
  };
  uint32_t seed = 600;
  for (const DwCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context();
    const int64_t k_ne[4] = {c.kw, c.kh, 1, c.c};
    const int64_t b_ne[4] = {c.w, c.h, c.c, c.n};
    ggml_tensor* kernel = make_input(ctx.get(), GGML_TYPE_F32, k_ne, Layout::Contiguous, seed++);
    ggml_tensor* b = make_input(ctx.get(), GGML_TYPE_F32, b_ne, Layout::Contiguous, seed++);
    ggml_tensor* direct = ggml_conv_2d_dw_direct(ctx.get(), kernel, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    ggml_tensor* via_im2col = ggml_conv_2d_dw(ctx.get(), kernel, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
    for (int d = 0; d < 4; ++d) {
      ASSERT_EQ(via_im2col->ne[d], direct->ne[d]) << "dim " << d;
    }
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), direct));
    // The two results are separate graphs, and each has to be computed before its values are read
    // below.
    ASSERT_TRUE(same_bits_for_thread_counts(ctx.get(), via_im2col));
    // The output size comes from the direct result, whose extents were just found equal to those
    // of the im2col form.
    const std::vector<double> expected = reference_depthwise(kernel, b, c, direct->ne[0], direct->ne[1]);
    EXPECT_LE(worst_error_ratio(read_all(direct), expected, 1e-6, 1e-5), 1.0);
    EXPECT_LE(worst_error_ratio(read_all(via_im2col), read_all(direct), 1e-6, 1e-5), 1.0);
  }
}

// The 1-D depthwise form: im2col of [T, 1, C, 1] with a [K, 1, C] kernel and a per-channel product
// gives what the direct kernel gives with the kernel as [K, 1, 1, C].
TEST(OpsConv2dDw, OneDimensionalIm2colProductMatchesDirect) {
  // These give (19 + 4 - 8 - 1) / 2 + 1 = 8 output samples.
  const int64_t k = 5, t = 19, channels = 6;
  const int stride = 2, pad = 2, dilation = 2;
  ContextPtr ctx = make_context();
  ggml_tensor* kernel = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, k, 1, channels);
  fill_uniform(kernel, 11);
  ggml_tensor* input = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, t, 1, channels, 1);
  fill_uniform(input, 12);
  // With the two-dimensional flag off, dimension 1 (extent 1) counts as the channels and dimension
  // 2 as the batch. Each of the 6 channels is thus gathered as its own one-channel input, giving
  // [5, 8, 6].
  ggml_tensor* im = ggml_im2col(ctx.get(), kernel, input, stride, 0, pad, 0, dilation, 0, false, GGML_TYPE_F32);
  // The product reduces over the shared first dimension, the 5 taps, and pairs gathered channel c
  // with kernel channel c in dimension 2. No values mix between channels.
  ggml_tensor* product = ggml_mul_mat(ctx.get(), im, kernel);  // [T_out, 1, C]
  // The reshape moves the channel count from dimension 2 to dimension 3, as the direct builder
  // requires, and leaves the order of the values unchanged.
  ggml_tensor* direct = ggml_conv_2d_dw_direct(ctx.get(), ggml_reshape_4d(ctx.get(), kernel, k, 1, 1, channels), input,
                                               stride, 1, pad, 0, dilation, 1);  // [T_out, 1, C, 1]
  ASSERT_EQ(product->ne[0], direct->ne[0]);
  ASSERT_EQ(product->ne[2], channels);
  ASSERT_EQ(compute(ctx.get(), product, 3), GGML_STATUS_SUCCESS);
  ASSERT_EQ(compute(ctx.get(), direct, 3), GGML_STATUS_SUCCESS);
  const std::vector<double> got = read_all(direct);
  // Both results are [8, 1, 6], apart from trailing ones, so their elements line up one to one.
  EXPECT_LE(worst_error_ratio(read_all(product), got, 1e-6, 1e-5), 1.0);
  // and both are the convolution: spot-check the first output of the last channel
  double first = 0;
  for (int64_t j = 0; j < k; ++j) {
    // For output 0 the taps read samples -2, 0, 2, 4 and 6. The first is padding and is skipped;
    // no upper check is needed because 6 is below 19.
    const int64_t i = j * dilation - pad;
    if (i >= 0) {
      first += get_element(kernel, j, 0, channels - 1, 0) * get_element(input, i, 0, channels - 1, 0);
    }
  }
  // The last channel starts after five channels of 8 samples, at index 40.
  EXPECT_NEAR(got[static_cast<size_t>((channels - 1) * direct->ne[0])], first, 1e-6);
}

// Holds a builder instead of ready tensors, so each case is built in a fresh context. The death
// test below uses the same type for shapes that must abort while being built.
struct UnsupportedCase {
  const char* name;
  std::function<ggml_tensor*(ggml_context*)> build;
};

TEST(OpsConv, CpuRefusesOtherTypes) {
  auto image = [](ggml_context* ctx, ggml_type type) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, 6, 5, 2, 1);
    fill_uniform(t, 3);
    return t;
  };
  auto kernel = [](ggml_context* ctx, ggml_type type, int64_t ic, int64_t oc) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, 3, 3, ic, oc);
    fill_uniform(t, 4);
    return t;
  };
  // The shapes are valid in all three cases, so the builders succeed and the element type is left
  // as the reason for the failed status. The depthwise kernels are [3, 3, 1, 2] to match the
  // image's 2 channels.
  const UnsupportedCase cases[] = {
      {"direct depthwise over f16 data",
       [&](ggml_context* ctx) {
         return ggml_conv_2d_dw_direct(ctx, kernel(ctx, GGML_TYPE_F32, 1, 2), image(ctx, GGML_TYPE_F16), 1, 1, 1, 1, 1,
                                       1);
       }},
      {"direct depthwise with a bf16 kernel",
       [&](ggml_context* ctx) {
         return ggml_conv_2d_dw_direct(ctx, kernel(ctx, GGML_TYPE_BF16, 1, 2), image(ctx, GGML_TYPE_F32), 1, 1, 1, 1, 1,
                                       1);
       }},
      {"conv_2d with a bf16 kernel (f32 gather, bf16 product operand)",
       [&](ggml_context* ctx) {
         return ggml_conv_2d(ctx, kernel(ctx, GGML_TYPE_BF16, 2, 3), image(ctx, GGML_TYPE_F32), 1, 1, 1, 1, 1, 1);
       }},
  };
  for (const UnsupportedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPtr ctx = make_context(4 << 20);
    EXPECT_EQ(compute(ctx.get(), c.build(ctx.get()), 2), GGML_STATUS_FAILED);
  }
}

// These mistakes concern shapes and window arguments and stop the program in the builder, whereas
// an unsupported element type is reported as a failed computation.
TEST(OpsConvDeath, BuildersRefuseInvalidShapes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const UnsupportedCase cases[] = {
      {"window wider than the padded input",
       [](ggml_context* ctx) {
         // The padded input is 4 + 2 * 1 = 6 wide, one short of the 7-wide window, so no window
         // position exists.
         return ggml_im2col(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 7, 1),
                            ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 1), 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
       }},
      {"dilated window wider than the input",
       [](ggml_context* ctx) {
         // Three taps with dilation 2 span 5 columns, but the input has 4 and no padding. The
         // height of 8 is large enough, so the width alone is at fault.
         return ggml_conv_2d_dw_direct(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 1, 2),
                                       ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 8, 2, 1), 1, 1, 0, 0, 2, 1);
       }},
      {"zero stride",
       [](ggml_context* ctx) {
         // The width stride is the zero one. It is the divisor in the output size, so it has to be
         // refused before that size is worked out.
         return ggml_conv_2d(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 2, 2),
                             ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, 2, 1), 0, 1, 1, 1, 1, 1);
       }},
      {"2-D im2col channel mismatch",
       [](ggml_context* ctx) {
         // The kernel asks for 3 input channels and the data has 2; the 3 by 3 window itself fits.
         return ggml_im2col(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 3, 1),
                            ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, 2, 1), 1, 1, 1, 1, 1, 1, true, GGML_TYPE_F32);
       }},
      {"1-D im2col with a fourth dimension",
       [](ggml_context* ctx) {
         // The channel counts agree at 2, so what is wrong is the extent of 2 in dimension 3,
         // which has no meaning in the one-dimensional form.
         return ggml_im2col(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2),
                            ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 2, 1, 2), 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
       }},
      {"direct depthwise kernel with more than one input channel",
       [](ggml_context* ctx) {
         // Dimension 2 of a direct depthwise kernel must be 1. Here it is 2, although the 2 in
         // dimension 3 matches the data's channels.
         return ggml_conv_2d_dw_direct(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 2, 2),
                                       ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 8, 8, 2, 1), 1, 1, 1, 1, 1, 1);
       }},
  };
  for (const UnsupportedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pattern matches any assertion message, so a new case should break a single rule;
    // otherwise it could pass because of a different check.
    EXPECT_DEATH(
        {
          ContextPtr ctx = make_context(1 << 20);
          c.build(ctx.get());
        },
        "GGML_ASSERT");
  }
}

}  // namespace
