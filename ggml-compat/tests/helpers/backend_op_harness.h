// Runs one op graph on a back end and on the CPU kernels with the same inputs, for comparing a
// device's results with the CPU's. The builder is called twice (once for each side) and must
// ask for the same inputs in the same order each time.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include "ggml-compat/tests/helpers/tensor_helpers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ggml_test {

// Where a builder gets its inputs: filled with seeded values on the CPU side, placeholders of the
// same shape on the device side.
class OpInputs {
 public:
  OpInputs(ggml_context* ctx, bool fill, uint32_t seed) : ctx_(ctx), fill_(fill), seed_(seed) {}

  // Uniform values in [lo, hi), in the given layout. F32, F16, or a quantised type (values
  // quantised by the CPU quantiser, contiguous layout only).
  ggml_tensor* uniform(ggml_type type, const int64_t (&ne)[4], Layout layout = Layout::Contiguous, float lo = -1.0f,
                       float hi = 1.0f);
  // Exactly these values in logical order (F32, F16, I32 or I64; contiguous).
  ggml_tensor* values(ggml_type type, const int64_t (&ne)[4], const std::vector<float>& values);

  // The tensors that own memory, in the order they were made.
  const std::vector<ggml_tensor*>& bases() const { return bases_; }

 private:
  ggml_tensor* remember(ggml_tensor* t);

  ggml_context* ctx_;
  bool fill_;
  uint32_t seed_;
  std::vector<ggml_tensor*> bases_;
};

using OpBuilder = std::function<ggml_tensor*(ggml_context*, OpInputs&)>;

struct OpRun {
  bool supported = false;  // the back end claimed every node of the graph
  ggml_status status = GGML_STATUS_FAILED;
  std::vector<double> expected;  // the CPU's output, logical order
  std::vector<double> actual;    // the back end's output, logical order
  std::string nodes;             // the ops of the graph, for messages
};

// Builds the graph on both sides, computes it with the CPU kernels and (if it claims every
// node) on `backend`, with all tensors in the back end's default buffer type. A reference
// builder, when given, builds the CPU side instead (from the same inputs), for results the CPU
// reaches another way.
OpRun run_against_cpu(ggml_backend_t backend, const OpBuilder& build, uint32_t seed,
                      const OpBuilder& reference = nullptr);

}  // namespace ggml_test
