#pragma once
// Test-only: a toy batched step graph for the decoding loops. It predicts, for utterance b fed
// at position p, the token script[b][p], and records what every step fed it in persistent
// history tensors written at the step's cache rows (the way a real step graph writes its
// key/value cache): the token, the position and the whole self-attention mask row. So a test
// reads back, per utterance and cache row, exactly what the loop uploaded for that step.

#include "speech-engine/blocks/decoding/batched_decode.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::testing {

class ScriptedStepGraph {
 public:
  // A CPU back end and scheduler of its own; rows = the most positions any step may use.
  ScriptedStepGraph(std::int32_t B, std::int32_t vocab, std::int32_t rows);
  ~ScriptedStepGraph();
  ScriptedStepGraph(const ScriptedStepGraph&) = delete;
  ScriptedStepGraph& operator=(const ScriptedStepGraph&) = delete;

  // script[b][p]: the prediction of utterance b at position p (positions past the end of a
  // row predict `fill`).
  void set_script(const std::vector<std::vector<std::int32_t>>& script, std::int32_t fill);

  // The step callback: builds, allocates and describes the graph for `capacity` positions.
  bool build(std::int32_t capacity, EncDecStepIO& io);
  EncDecStepCallback callback() {
    return [this](std::int32_t capacity, EncDecStepIO& io) { return build(capacity, io); };
  }

  ggml_backend_sched_t sched() const { return sched_; }
  ggml_backend_t cpu() const { return cpu_; }

  // What the steps wrote at cache row r of utterance b (-1 where no step wrote).
  std::vector<std::int32_t> fed_tokens(std::int32_t b) const;
  std::vector<std::int32_t> fed_positions(std::int32_t b) const;
  // The mask row of utterance b as uploaded for the step that wrote cache row r: `width`
  // values, 0 for an open position and -inf for a masked one.
  std::vector<float> mask_row(std::int32_t b, std::int32_t r, std::int32_t width) const;

  // Every capacity the callback was asked for, in order.
  const std::vector<std::int32_t>& capacities() const { return capacities_; }
  // The callback answers false when asked for this capacity.
  void fail_at_capacity(std::int32_t capacity) { fail_at_ = capacity; }
  // The callback claims success without filling the record.
  void leave_record_empty() { leave_empty_ = true; }

 private:
  std::vector<float> read_history(ggml_tensor* tensor, std::int32_t b) const;

  std::int32_t B_;
  std::int32_t vocab_;
  std::int32_t rows_;
  ggml_backend_t cpu_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* state_ctx_ = nullptr;  // script and history tensors
  ggml_backend_buffer_t state_buffer_ = nullptr;
  ggml_tensor* script_ = nullptr;        // F32 one-hot [vocab, rows, B]
  ggml_tensor* fed_token_ = nullptr;     // F32 [1, rows, B]
  ggml_tensor* fed_position_ = nullptr;  // F32 [1, rows, B]
  ggml_tensor* fed_mask_ = nullptr;      // F16 [rows, rows, B]
  ggml_context* graph_ctx_ = nullptr;
  std::vector<std::int32_t> capacities_;
  std::int32_t fail_at_ = -1;
  bool leave_empty_ = false;
};

}  // namespace transcribe::testing
