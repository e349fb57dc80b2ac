/*
 * Computes scripted predictions on ggml's CPU back end: a persistent one-hot table supplies them
 * and persistent history tensors record the inputs. Each build makes a small graph that looks up
 * one table row per utterance by position, takes its argmax and writes the fed token, position and
 * mask at the given cache rows. Table and histories live in their own context and buffer, so they
 * outlast the graphs that a capacity growth replaces. The read methods copy the histories back
 * once steps have been computed.
 */
#include "speech-engine/blocks/decoding/testing/scripted_step_graph.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include <stdexcept>

namespace transcribe::testing {

namespace {

constexpr std::size_t kGraphSize = 64;

}  // namespace

ScriptedStepGraph::ScriptedStepGraph(std::int32_t B, std::int32_t vocab, std::int32_t rows)
    : B_(B), vocab_(vocab), rows_(rows) {
  cpu_ = ggml_backend_cpu_init();
  sched_ = ggml_backend_sched_new(&cpu_, nullptr, 1, 4 * kGraphSize, false, true);
  // The context holds tensor descriptions only (no_alloc is true); the data lives in the state
  // buffer allocated below, which must exist before the first upload.
  state_ctx_ = ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true});
  script_ = ggml_new_tensor_3d(state_ctx_, GGML_TYPE_F32, vocab, rows, B);
  fed_token_ = ggml_new_tensor_3d(state_ctx_, GGML_TYPE_F32, 1, rows, B);
  fed_position_ = ggml_new_tensor_3d(state_ctx_, GGML_TYPE_F32, 1, rows, B);
  fed_mask_ = ggml_new_tensor_3d(state_ctx_, GGML_TYPE_F16, rows, rows, B);
  state_buffer_ = ggml_backend_alloc_ctx_tensors(state_ctx_, cpu_);
  if (cpu_ == nullptr || sched_ == nullptr || state_buffer_ == nullptr) {
    throw std::runtime_error("scripted step graph: cannot set up the CPU back end");
  }
  // The mask history gets no such fill, so only the mask rows that a step wrote are meaningful.
  const std::vector<float> unwritten(static_cast<std::size_t>(rows) * B, -1.0f);
  ggml_backend_tensor_set(fed_token_, unwritten.data(), 0, ggml_nbytes(fed_token_));
  ggml_backend_tensor_set(fed_position_, unwritten.data(), 0, ggml_nbytes(fed_position_));
  set_script({}, 0);
}

ScriptedStepGraph::~ScriptedStepGraph() {
  ggml_backend_sched_free(sched_);
  ggml_free(graph_ctx_);
  ggml_backend_buffer_free(state_buffer_);
  ggml_free(state_ctx_);
  ggml_backend_free(cpu_);
}

void ScriptedStepGraph::set_script(const std::vector<std::vector<std::int32_t>>& script, std::int32_t fill) {
  std::vector<float> one_hot(static_cast<std::size_t>(vocab_) * rows_ * B_, 0.0f);
  for (std::int32_t b = 0; b < B_; ++b) {
    for (std::int32_t p = 0; p < rows_; ++p) {
      const bool scripted =
          static_cast<std::size_t>(b) < script.size() && static_cast<std::size_t>(p) < script[b].size();
      const std::int32_t token = scripted ? script[b][p] : fill;
      // Token ids must lie in [0, vocab): with vocab 16 and 64 rows, utterance 1 predicting 5 at
      // position 2 sets element (64 + 2) * 16 + 5 = 1061.
      one_hot[(static_cast<std::size_t>(b) * rows_ + p) * vocab_ + token] = 1.0f;
    }
  }
  ggml_backend_tensor_set(script_, one_hot.data(), 0, ggml_nbytes(script_));
}

bool ScriptedStepGraph::build(std::int32_t capacity, EncDecStepIO& io) {
  // Recorded before the failure switches, so a refused capacity still shows in the list.
  capacities_.push_back(capacity);
  if (capacity == fail_at_) {
    return false;
  }
  if (leave_empty_) {
    return true;
  }
  // The scheduler lets go of the previous graph before the context holding its tensors is freed.
  // The histories sit in the other context and keep their earlier rows.
  ggml_backend_sched_reset(sched_);
  ggml_free(graph_ctx_);
  graph_ctx_ = ggml_init(
      ggml_init_params{32 * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphSize, false), nullptr, true});
  ggml_context* ctx = graph_ctx_;

  ggml_tensor* tokens = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B_);
  ggml_set_name(tokens, "step.token_ids");
  ggml_set_input(tokens);
  ggml_tensor* positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B_);
  ggml_set_name(positions, "step.pos_ids");
  ggml_set_input(positions);
  ggml_tensor* rows = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B_);
  ggml_set_name(rows, "step.kv_idx");
  ggml_set_input(rows);
  ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, capacity, 1, 1, B_);
  ggml_set_name(mask, "step.self_mask");
  ggml_set_input(mask);

  // Reshaping the positions to [1, B] pairs index b with slice b of the table, so each utterance
  // reads its own script.
  ggml_tensor* logits = ggml_get_rows(ctx, script_, ggml_reshape_2d(ctx, positions, 1, B_));
  ggml_tensor* argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, logits, vocab_, B_));
  ggml_set_name(argmax, "step.argmax");
  ggml_set_output(argmax);

  ggml_tensor* token_write =
      ggml_set_rows(ctx, fed_token_, ggml_reshape_3d(ctx, ggml_cast(ctx, tokens, GGML_TYPE_F32), 1, 1, B_), rows);
  ggml_tensor* position_write =
      ggml_set_rows(ctx, fed_position_, ggml_reshape_3d(ctx, ggml_cast(ctx, positions, GGML_TYPE_F32), 1, 1, B_), rows);
  const std::size_t half = sizeof(ggml_fp16_t);
  // The view narrows each row to capacity values but keeps the stride of rows_, so a row starts at
  // the same offset after a growth: with 64 rows, row 3 starts at byte 3 * 64 * 2 = 384 of its
  // utterance. The capacity must not exceed rows_.
  ggml_tensor* mask_rows = ggml_view_3d(ctx, fed_mask_, capacity, rows_, B_, rows_ * half,
                                        static_cast<std::size_t>(rows_) * rows_ * half, 0);
  ggml_tensor* mask_write = ggml_set_rows(ctx, mask_rows, ggml_reshape_3d(ctx, mask, capacity, 1, B_), rows);

  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphSize, false);
  // No other node reads the three writes, so each is expanded explicitly; otherwise the graph
  // would leave them out.
  ggml_build_forward_expand(graph, token_write);
  ggml_build_forward_expand(graph, position_write);
  ggml_build_forward_expand(graph, mask_write);
  ggml_build_forward_expand(graph, argmax);
  if (!ggml_backend_sched_alloc_graph(sched_, graph)) {
    return false;
  }
  io = EncDecStepIO{tokens, positions, rows, mask, argmax, graph};
  return true;
}

std::vector<float> ScriptedStepGraph::read_history(ggml_tensor* tensor, std::int32_t b) const {
  std::vector<float> values(static_cast<std::size_t>(rows_));
  ggml_backend_tensor_get(tensor, values.data(), static_cast<std::size_t>(b) * rows_ * sizeof(float),
                          values.size() * sizeof(float));
  return values;
}

std::vector<std::int32_t> ScriptedStepGraph::fed_tokens(std::int32_t b) const {
  const std::vector<float> values = read_history(fed_token_, b);
  return std::vector<std::int32_t>(values.begin(), values.end());
}

std::vector<std::int32_t> ScriptedStepGraph::fed_positions(std::int32_t b) const {
  const std::vector<float> values = read_history(fed_position_, b);
  return std::vector<std::int32_t>(values.begin(), values.end());
}

// Keep width within the capacity of the step that wrote row r, since that step wrote no values
// past it.
std::vector<float> ScriptedStepGraph::mask_row(std::int32_t b, std::int32_t r, std::int32_t width) const {
  std::vector<ggml_fp16_t> half(static_cast<std::size_t>(width));
  const std::size_t offset = (static_cast<std::size_t>(b) * rows_ + r) * rows_ * sizeof(ggml_fp16_t);
  ggml_backend_tensor_get(fed_mask_, half.data(), offset, half.size() * sizeof(ggml_fp16_t));
  std::vector<float> values;
  for (ggml_fp16_t h : half) {
    values.push_back(ggml_fp16_to_fp32(h));
  }
  return values;
}

}  // namespace transcribe::testing
