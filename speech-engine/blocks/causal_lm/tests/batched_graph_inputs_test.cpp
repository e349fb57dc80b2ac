// The input tensors of the batched decoder graphs: their types, shapes and input flag, the order
// they are created in (it fixes the graph's layout), and the upload of a prefill's host values.
#include "speech-engine/blocks/causal_lm/batched_graph_inputs.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace transcribe::causal_lm {
namespace {

// Holds tensor descriptions only, without data, because no_alloc is true. The room for 16 covers
// the 11 tensors of the larger test.
ggml_context* tensor_context() { return ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true}); }

// A prefill's then a step's inputs in one context: the context holds exactly these tensors in
// this order, each an unnamed graph input.
TEST(BatchedGraphInputs, TensorsAreUnnamedInputsInFieldOrder) {
  // One row per tensor; field only labels failures, and unused dimensions are written as 1 as ggml
  // stores them.
  struct Expected {
    const char* field;
    const ggml_tensor* tensor;
    ggml_type type;
    std::array<std::int64_t, 4> ne;
  };
  ggml_context* ctx = tensor_context();
  // Five positions, three utterances and a width of 4. Audio and text_mask are flattened over the
  // batch, hence 5 x 3 = 15 columns, while positions and mask are shared by the utterances.
  const BatchedPrefillTensors prefill = make_batched_prefill_tensors(ctx, 5, 3, 4);
  // A cache of 8 positions and three utterances. Unlike the prefill, each utterance has its own
  // mask row, placed along the fourth dimension.
  const BatchedStepTensors step = make_batched_step_tensors(ctx, 8, 3);
  const Expected expected[] = {
      {"prefill token_ids", prefill.token_ids, GGML_TYPE_I32, {5, 3, 1, 1}},
      {"prefill audio", prefill.audio, GGML_TYPE_F32, {4, 15, 1, 1}},
      {"prefill text_mask", prefill.text_mask, GGML_TYPE_F32, {1, 15, 1, 1}},
      {"prefill positions", prefill.positions, GGML_TYPE_I32, {5, 1, 1, 1}},
      {"prefill mask", prefill.mask, GGML_TYPE_F16, {5, 5, 1, 1}},
      {"prefill cache_rows", prefill.cache_rows, GGML_TYPE_I64, {5, 3, 1, 1}},
      {"prefill last", prefill.last, GGML_TYPE_I32, {1, 3, 1, 1}},
      {"step token_ids", step.token_ids, GGML_TYPE_I32, {3, 1, 1, 1}},
      {"step positions", step.positions, GGML_TYPE_I32, {3, 1, 1, 1}},
      {"step cache_rows", step.cache_rows, GGML_TYPE_I64, {1, 3, 1, 1}},
      {"step masks", step.masks, GGML_TYPE_F16, {8, 1, 1, 3}},
  };
  // ggml walks a context in creation order, so stepping through it beside the expected list checks
  // the order as well as the contents.
  ggml_tensor* t = ggml_get_first_tensor(ctx);
  for (const Expected& e : expected) {
    // Fatal, because the checks below read through the pointer.
    ASSERT_NE(t, nullptr) << e.field << " is missing";
    EXPECT_EQ(t, e.tensor) << e.field << " is not created in its place";
    EXPECT_EQ(t->type, e.type) << e.field;
    for (std::size_t d = 0; d < e.ne.size(); ++d) EXPECT_EQ(t->ne[d], e.ne[d]) << e.field << " dimension " << d;
    EXPECT_NE(t->flags & GGML_TENSOR_FLAG_INPUT, 0) << e.field;
    EXPECT_STREQ(ggml_get_name(t), "") << e.field;
    t = ggml_get_next_tensor(ctx, t);
  }
  // The walk must end with the list; a tensor created in addition would still be left here.
  EXPECT_EQ(t, nullptr) << "more tensors than fields";
  ggml_free(ctx);
}

// Copies a tensor's whole contents to the host. T must be as wide as the tensor's element type, or
// the element count comes out wrong.
template <typename T>
std::vector<T> read_back(const ggml_tensor* tensor) {
  std::vector<T> values(ggml_nbytes(tensor) / sizeof(T));
  ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
  return values;
}

// Uploads distinct values into small tensors and reads each back, so a swapped or skipped field
// shows up.
TEST(BatchedGraphInputs, PrefillUploadFillsEveryTensorAndTakesLastFromTheCaller) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_context* ctx = tensor_context();
  // Two positions, two utterances and width 1, which gives four values for each tensor except
  // positions and last, with two each.
  const BatchedPrefillTensors tensors = make_batched_prefill_tensors(ctx, 2, 2, 1);
  // Has to follow the creation of the tensors, since it allocates those present in the context; an
  // upload needs their storage.
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buffer, nullptr);
  BatchedPrefillInputs values;
  values.token_ids = {11, 12, 13, 14};
  values.audio = {0.5f, 1.5f, 2.5f, 3.5f};
  values.text_mask = {1.0f, 0.0f, 0.0f, 1.0f};
  values.positions = {0, 1};
  // Small whole numbers are exact in half precision, and being different they also reveal a wrong
  // order.
  for (const float v : {0.0f, -1.0f, -2.0f, -3.0f}) values.mask.push_back(ggml_fp32_to_fp16(v));
  values.cache_rows = {20, 21, 22, 23};
  // Deliberately unlike the list passed separately, so that the final check can tell which of the
  // two was uploaded. As an index within each utterance, {1, 0} becomes rows 0 x 2 + 1 = 1 and 1 x
  // 2 + 0 = 2 of the flattened state.
  values.last = {1, 0};
  const std::vector<std::int32_t> last{1, 2};  // rows of the flattened state, not values.last
  set_batched_prefill_inputs(tensors, values, last);
  EXPECT_EQ(read_back<std::int32_t>(tensors.token_ids), values.token_ids);
  EXPECT_EQ(read_back<float>(tensors.audio), values.audio);
  EXPECT_EQ(read_back<float>(tensors.text_mask), values.text_mask);
  EXPECT_EQ(read_back<std::int32_t>(tensors.positions), values.positions);
  EXPECT_EQ(read_back<ggml_fp16_t>(tensors.mask), values.mask);
  EXPECT_EQ(read_back<std::int64_t>(tensors.cache_rows), values.cache_rows);
  EXPECT_EQ(read_back<std::int32_t>(tensors.last), last);
  // The buffer and the context go before the back end they were allocated on.
  ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::causal_lm
