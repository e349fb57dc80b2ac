// Filling mask tensors of a batch from utterance lengths.
#include "speech-engine/core/batch/pad_mask_tensor.h"
#include "speech-engine/core/testing/engine_test_support.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace transcribe {

namespace {

using transcribe::testing::LogCapture;

// Holds three tensors on the CPU backend: one that fits a 5 x 2 mask, one too short and one of the
// wrong type.
class PadMaskTensor : public ::testing::Test {
 protected:
  // With no_alloc set to true the context stores only tensor headers. Their data comes from the
  // backend buffer, which is therefore allocated after all three tensors exist.
  PadMaskTensor() : ctx_(ggml_init(ggml_init_params{4 * ggml_tensor_overhead(), nullptr, true})) {
    mask_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 5, 2);
    small_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 2);
    half_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, 5, 2);
    cpu_ = ggml_backend_cpu_init();
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
  }
  // Runs in reverse order of creation, so the buffer is freed while its backend still exists.
  ~PadMaskTensor() override {
    ggml_backend_buffer_free(buffer_);
    ggml_backend_free(cpu_);
    ggml_free(ctx_);
  }
  // Suits F32 tensors only, since it sizes and reads the values as floats.
  std::vector<float> read(ggml_tensor* t) {
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, values.data(), 0, ggml_nbytes(t));
    return values;
  }
  ggml_context* ctx_;
  ggml_tensor* mask_;
  ggml_tensor* small_;
  ggml_tensor* half_;
  ggml_backend_t cpu_;
  ggml_backend_buffer_t buffer_;
};

TEST_F(PadMaskTensor, FillsAdditiveAndBinaryRows) {
  const std::int32_t lengths[2] = {3, 5};
  const float inf = std::numeric_limits<float>::infinity();
  transcribe_fill_pad_mask_additive(mask_, lengths, 5, 2);
  EXPECT_EQ(read(mask_), (std::vector<float>{0, 0, 0, -inf, -inf, 0, 0, 0, 0, 0}));
  transcribe_fill_pad_mask_binary(mask_, lengths, 5, 2);
  EXPECT_EQ(read(mask_), (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
  // Passes if the null tensor is ignored without a crash.
  transcribe_fill_pad_mask_binary(nullptr, lengths, 5, 2);
}

TEST_F(PadMaskTensor, TensorThatCannotHoldTheMaskIsLeftAlone) {
  const std::int32_t lengths[2] = {3, 5};
  // Known values go in first, so the last check can tell an untouched tensor from a rewritten one.
  transcribe_fill_pad_mask_binary(mask_, lengths, 5, 2);
  LogCapture log;
  transcribe_fill_pad_mask_additive(small_, lengths, 5, 2);
  transcribe_fill_pad_mask_additive(half_, lengths, 5, 2);
  // One message for each refusal: small_ has 32 of the 40 bytes needed, and half_ fails the type
  // test.
  EXPECT_EQ(log.lines().size(), 2u) << log.joined();
  transcribe_fill_pad_mask_additive(mask_, lengths, 0, 2);  // nothing to fill
  EXPECT_EQ(read(mask_), (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));
}

}  // namespace

}  // namespace transcribe
