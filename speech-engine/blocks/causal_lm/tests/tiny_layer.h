#pragma once
// Test helpers for the causal layer builders: a tiny layer with fixed-seed weights, a plain
// loop reference of that layer over one sequence, the same weights on a back end, and a small
// runner that builds, allocates and computes one graph on a scheduler.

#include "speech-engine/blocks/causal_lm/gate_up_packing.h"
#include "speech-engine/blocks/causal_lm/kv_cache.h"
#include "speech-engine/blocks/causal_lm/layer_blocks.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::causal_lm::testing {

using Matrix = std::vector<std::vector<float>>;  // [token][element]

// d = 8, four query heads over two key/value heads of width 4, intermediate width 12.
inline constexpr std::int32_t kHidden = 8;
inline constexpr std::int32_t kIntermediate = 12;
HParams tiny_hparams();

// One layer's weights in host memory, ggml order: a projection from width a to width b holds b
// rows of a values.
struct HostLayer {
  std::vector<float> attn_norm, ffn_norm, wq, wk, wv, wo, gate, up, down;
  std::vector<float> q_norm, k_norm, ffn_scale;  // empty when absent
};
HostLayer random_layer(std::uint32_t seed, bool with_head_norms, bool with_ffn_scale);
Matrix random_hidden(std::uint32_t seed, std::int32_t tokens);

// The layer over one sequence at positions 0 to N - 1, each token attending itself and the
// tokens before it (with the configuration's attention and residual scales).
struct Reference {
  Matrix out;     // [N][d]
  Matrix keys;    // [N][kvw], normed and rotated, as the cache holds them
  Matrix values;  // [N][kvw]
};
Reference reference_layer(const HostLayer& layer, const HParams& hp, const Matrix& x);

// The weights on a back end (weight_type F32 or F16), the gate and up packed into one matrix.
class DeviceLayer {
 public:
  DeviceLayer(ggml_backend_t backend, const HostLayer& host, ggml_type weight_type = GGML_TYPE_F32);
  ~DeviceLayer();
  DeviceLayer(const DeviceLayer&) = delete;
  DeviceLayer& operator=(const DeviceLayer&) = delete;

  LayerWeights weights;

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  PackedWeights packed_;
};

// One graph on a scheduler: inputs are declared while building, their values are uploaded
// after allocation, and run() computes and reads one F32 output.
class GraphRunner {
 public:
  explicit GraphRunner(ggml_backend_sched_t sched);
  ~GraphRunner();
  GraphRunner(const GraphRunner&) = delete;
  GraphRunner& operator=(const GraphRunner&) = delete;

  ggml_context* ctx() const { return ctx_; }
  ggml_cgraph* graph() const { return graph_; }

  ggml_tensor* hidden(const Matrix& tokens, std::int64_t ne1, std::int64_t ne2);  // F32 [d, ne1, ne2]
  ggml_tensor* i32(const std::vector<std::int32_t>& values);
  ggml_tensor* i64(const std::vector<std::int64_t>& values, std::int64_t ne0, std::int64_t ne1);
  // Mask [keys, queries, 1, batch]: query q of utterance b may see keys 0 to open[b][q].
  ggml_tensor* mask(ggml_type type, std::int64_t keys, const std::vector<std::vector<std::int32_t>>& open);

  // Computes the graph with `out` as its output; false when allocation or computation fails.
  bool run(ggml_tensor* out, std::vector<float>& values);

 private:
  ggml_tensor* input(ggml_type type, std::int64_t ne0, std::int64_t ne1, std::int64_t ne2, std::int64_t ne3,
                     const void* data, std::size_t bytes);

  ggml_backend_sched_t sched_;
  ggml_context* ctx_;
  ggml_cgraph* graph_;
  std::vector<std::pair<ggml_tensor*, std::vector<std::uint8_t>>> uploads_;
};

// Values of (layer, sequence, position) rows of a cache tensor as F32.
Matrix read_cache_rows(ggml_tensor* cache, std::int64_t kvw, std::int64_t first_row, std::int64_t n_rows);

// Column j of a [d, ...] result laid out token after token.
std::vector<float> column(const std::vector<float>& values, std::int64_t width, std::int64_t j);

// Fails the current test where two vectors differ by more than `tolerance`.
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                  const std::string& what);

}  // namespace transcribe::causal_lm::testing
