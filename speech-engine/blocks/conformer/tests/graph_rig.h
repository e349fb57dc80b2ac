#pragma once
// A small harness for the builder tests: leaf tensors (weights, inputs, caches) with host values
// in a back-end buffer, a graph context, and one scheduler computation on the CPU alone or on a
// chosen (fake) device with the CPU as fallback.

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

namespace transcribe::conformer_test {

// Deterministic values in [-scale, scale).
std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale = 1.0f);

class Rig {
 public:
  explicit Rig(ggml_backend_dev_t device = nullptr);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ggml_context* ctx() const { return graph_ctx_; }
  ggml_cgraph* graph() const { return graph_; }
  ggml_backend_t primary() const { return backends_.front(); }

  // A tensor of shape ne (innermost first) holding `values` (rounded to `type`).
  ggml_tensor* leaf(std::vector<std::int64_t> ne, const std::vector<float>& values, ggml_type type = GGML_TYPE_F32);

  // Values for an input tensor a builder created in the graph context; written once allocated
  // (I32 inputs take whole numbers).
  void feed(ggml_tensor* input, std::vector<float> values);

  // Expands every output into the graph, allocates and computes. False on any failure.
  bool compute(std::initializer_list<ggml_tensor*> outputs);

  // An F32 tensor's elements in logical order (any strides), after compute.
  std::vector<float> read(const ggml_tensor* t) const;

 private:
  std::vector<ggml_backend_t> backends_;
  ggml_context* leaf_ctx_ = nullptr;
  ggml_context* graph_ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t leaf_buffer_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> leaf_values_;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> feeds_;
};

}  // namespace transcribe::conformer_test
