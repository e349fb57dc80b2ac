// A small speech-encoder block (two convolutions over mel frames, then a transformer layer with
// half-precision weights, attention written out or fused) computed wholly on the Vulkan device
// against the CPU kernels: the ops compose, views and permutes included.
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include "ggml-compat/tests/helpers/backend_op_harness.h"
#include "ggml-compat/tests/helpers/owned_handles.h"
#include "ggml-compat/tests/helpers/vulkan_device.h"

#include <cmath>

namespace {

using ggml_test::Layout;
using ggml_test::OpInputs;

constexpr int64_t kMels = 8;
constexpr int64_t kFrames = 24;
constexpr int64_t kWidth = 16;
constexpr int64_t kHeads = 4;
constexpr int64_t kHeadDim = kWidth / kHeads;
constexpr int64_t kHidden = 64;

// For ggml_mul_mat, ne0 is the input width and ne1 the output width; for ggml_conv_1d the three
// sizes are kernel length, input channels and output channels.
ggml_tensor* weight(OpInputs& in, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
  return in.uniform(GGML_TYPE_F16, {ne0, ne1, ne2, 1}, Layout::Contiguous, -0.5f, 0.5f);
}

ggml_tensor* bias(OpInputs& in, int64_t n) {
  return in.uniform(GGML_TYPE_F32, {n, 1, 1, 1}, Layout::Contiguous, -0.2f, 0.2f);
}

// ggml_norm works along ne0, so x has to be [width, n] by now; gain and bias hold one value per
// channel and are broadcast over the n positions.
ggml_tensor* layer_norm(ggml_context* ctx, OpInputs& in, ggml_tensor* x) {
  ggml_tensor* gain = in.uniform(GGML_TYPE_F32, {kWidth, 1, 1, 1}, Layout::Contiguous, 0.5f, 1.5f);
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), gain), bias(in, kWidth));
}

ggml_tensor* encoder_block(ggml_context* ctx, OpInputs& in, bool fused_attention) {
  ggml_tensor* mel = in.uniform(GGML_TYPE_F32, {kFrames, kMels, 1, 1}, Layout::Contiguous, -1.0f, 1.0f);
  ggml_tensor* x = ggml_conv_1d(ctx, weight(in, 3, kMels, kWidth), mel, 1, 1, 1);  // [frames, width]
  // The convolution puts frames in ne0 and channels in ne1, so the bias is reshaped to [1, 16] to
  // add one value per channel across the frames.
  x = ggml_gelu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias(in, kWidth), 1, kWidth)));
  // Stride 2 halves the length: (24 + 2 - 3) / 2 + 1 = 12, the n that the later reshapes count on.
  x = ggml_conv_1d(ctx, weight(in, 3, kWidth, kWidth), x, 2, 1, 1);  // [frames / 2, width]
  x = ggml_gelu(ctx, ggml_add(ctx, x, ggml_reshape_2d(ctx, bias(in, kWidth), 1, kWidth)));
  const int64_t n = kFrames / 2;
  // The transpose is a view with swapped strides; the copy makes it contiguous with the channels
  // in ne0, where layer_norm and the products expect them.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [width, n]
  x = ggml_add(ctx, x, in.uniform(GGML_TYPE_F32, {kWidth, n, 1, 1}, Layout::Contiguous, -0.1f, 0.1f));

  ggml_tensor* cur = layer_norm(ctx, in, x);
  ggml_tensor* q = ggml_add(ctx, ggml_mul_mat(ctx, weight(in, kWidth, kWidth), cur), bias(in, kWidth));
  ggml_tensor* k = ggml_mul_mat(ctx, weight(in, kWidth, kWidth), cur);
  ggml_tensor* v = ggml_add(ctx, ggml_mul_mat(ctx, weight(in, kWidth, kWidth), cur), bias(in, kWidth));
  // [head_dim, n, heads]
  q = ggml_permute(ctx, ggml_reshape_3d(ctx, q, kHeadDim, kHeads, n), 0, 2, 1, 3);
  k = ggml_permute(ctx, ggml_reshape_3d(ctx, k, kHeadDim, kHeads, n), 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  ggml_tensor* attended = nullptr;
  if (fused_attention) {
    // The fused op takes the values laid out like the keys, one row of head_dim per position; the
    // casts also turn the permuted views into contiguous tensors.
    ggml_tensor* v_rows =
        ggml_cast(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, kHeadDim, kHeads, n), 0, 2, 1, 3), GGML_TYPE_F16);
    ggml_tensor* k_rows = ggml_cast(ctx, k, GGML_TYPE_F16);
    attended = ggml_flash_attn_ext(ctx, q, k_rows, v_rows, nullptr, scale, 0.0f, 0.0f);  // [head_dim, heads, n]
  } else {
    // A row of the product holds one query against the 12 keys along ne0, the axis the softmax
    // normalises; the null mask leaves no position out.
    ggml_tensor* scores = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [n, n, heads]
    // The written-out product needs the values as [n, head_dim, heads], so that ne0 matches the 12
    // scores of a row; the copy is there because ggml_mul_mat refuses a transposed first operand.
    ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, v, kHeadDim, kHeads, n), 1, 2, 0, 3));
    attended = ggml_permute(ctx, ggml_mul_mat(ctx, v_t, scores), 0, 2, 1, 3);  // [head_dim, heads, n]
  }
  // Both branches leave heads right after head_dim, so flattening the first two axes lines up the
  // 4 * 4 values of a position as one row of 16.
  ggml_tensor* merged = ggml_cont_2d(ctx, attended, kWidth, n);
  x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, weight(in, kWidth, kWidth), merged), bias(in, kWidth)));

  cur = layer_norm(ctx, in, x);
  cur = ggml_gelu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, weight(in, kWidth, kHidden), cur), bias(in, kHidden)));
  cur = ggml_add(ctx, ggml_mul_mat(ctx, weight(in, kHidden, kWidth), cur), bias(in, kWidth));
  return ggml_add(ctx, x, cur);
}

class VulkanBlock : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_VULKAN_DEVICE();
    backend_.reset(ggml_backend_dev_init(ggml_test::first_vulkan_device(), nullptr));
    ASSERT_NE(backend_, nullptr);
  }

  ggml_test::BackendPtr backend_;
};

TEST_P(VulkanBlock, RunsWhollyOnTheDeviceAndMatchesTheCpu) {
  const bool fused = GetParam();
  const ggml_test::OpRun run = ggml_test::run_against_cpu(
      backend_.get(), [fused](ggml_context* ctx, OpInputs& in) { return encoder_block(ctx, in, fused); }, 99);
  // A refused op ends the test here and names the nodes, ahead of the status and the values, which
  // would say little about the cause.
  ASSERT_TRUE(run.supported) << "the device refuses part of " << run.nodes;
  ASSERT_EQ(run.status, GGML_STATUS_SUCCESS);
  // Half weights and half activations in every product, GELU read at half precision, through
  // two convolutions and a layer.
  EXPECT_LE(ggml_test::worst_error_ratio(run.actual, run.expected, 3e-3, 3e-3), 1.0) << run.nodes;
}

INSTANTIATE_TEST_SUITE_P(Attention, VulkanBlock, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Fused" : "WrittenOut");
                         });

}  // namespace
