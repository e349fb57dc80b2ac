/*
 * Builds small ggml graphs, runs them and reads the results back as floats. Leaf tensors get
 * metadata first; their values wait in host vectors until the first compute() allocates one buffer
 * for them on the primary back end. Later stages share one graph and one scheduler, so the calls
 * run in order: create leaves, build operations in ctx(), feed graph inputs, compute, then read.
 * Create all leaves before the first compute(), since the leaf buffer is allocated and filled just
 * once.
 */
#include "speech-engine/blocks/conformer/tests/graph_rig.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include <random>
#include <stdexcept>

namespace transcribe::conformer_test {
namespace {

constexpr std::size_t kGraphSize = 8192;

// Converts the host floats to the tensor's own type and writes them in one go, which needs a
// contiguous, already allocated tensor.
void upload(ggml_tensor* t, const std::vector<float>& values) {
  if (static_cast<std::int64_t>(values.size()) != ggml_nelements(t)) {
    throw std::invalid_argument("value count differs from the tensor's element count");
  }
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
  } else if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(values.size()));
    ggml_backend_tensor_set(t, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  } else if (t->type == GGML_TYPE_I32) {
    std::vector<std::int32_t> indices(values.begin(), values.end());
    ggml_backend_tensor_set(t, indices.data(), 0, indices.size() * sizeof(std::int32_t));
  } else {
    throw std::invalid_argument("the rig holds F32, F16 and I32 tensors only");
  }
}

}  // namespace

std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> values(count);
  for (float& v : values) v = dist(engine);
  return values;
}

Rig::Rig(ggml_backend_dev_t device) {
  if (device != nullptr) {
    backends_.push_back(ggml_backend_dev_init(device, nullptr));
  }
  // The scheduler requires the CPU back end to be last in the list; with no device it is also the
  // first, hence the primary.
  backends_.push_back(ggml_backend_cpu_init());
  // The final true is no_alloc: the context holds tensor headers only, here up to 512, and data
  // lives in back-end buffers.
  ggml_init_params leaf_params{ggml_tensor_overhead() * 512, nullptr, true};
  leaf_ctx_ = ggml_init(leaf_params);
  ggml_init_params graph_params{ggml_tensor_overhead() * kGraphSize + ggml_graph_overhead_custom(kGraphSize, false),
                                nullptr, true};
  graph_ctx_ = ggml_init(graph_params);
  graph_ = ggml_new_graph_custom(graph_ctx_, kGraphSize, false);
}

Rig::~Rig() {
  // The scheduler and the leaf buffer refer to the back ends, so those are freed last.
  ggml_backend_sched_free(sched_);
  ggml_backend_buffer_free(leaf_buffer_);
  ggml_free(graph_ctx_);
  ggml_free(leaf_ctx_);
  for (ggml_backend_t backend : backends_) ggml_backend_free(backend);
}

ggml_tensor* Rig::leaf(std::vector<std::int64_t> ne, const std::vector<float>& values, ggml_type type) {
  // Missing dimensions become 1, so {8} turns into {8, 1, 1, 1}.
  ne.resize(4, 1);
  ggml_tensor* t = ggml_new_tensor_4d(leaf_ctx_, type, ne[0], ne[1], ne[2], ne[3]);
  leaf_values_.emplace_back(t, values);
  return t;
}

void Rig::feed(ggml_tensor* input, std::vector<float> values) { feeds_.emplace_back(input, std::move(values)); }

bool Rig::compute(std::initializer_list<ggml_tensor*> outputs) {
  if (leaf_buffer_ == nullptr && !leaf_values_.empty()) {
    leaf_buffer_ = ggml_backend_alloc_ctx_tensors(leaf_ctx_, primary());
    if (leaf_buffer_ == nullptr) return false;
    // Weights usage keeps the ops that read them on the primary back end.
    ggml_backend_buffer_set_usage(leaf_buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    for (const auto& [tensor, values] : leaf_values_) upload(tensor, values);
  }
  for (ggml_tensor* out : outputs) {
    if (out == nullptr) return false;
    ggml_set_output(out);
    ggml_build_forward_expand(graph_, out);
  }
  if (sched_ == nullptr) {
    sched_ = ggml_backend_sched_new(backends_.data(), nullptr, static_cast<int>(backends_.size()), kGraphSize * 2,
                                    false, true);
  }
  // Reset drops the previous allocation, so the same rig can allocate its graph again.
  ggml_backend_sched_reset(sched_);
  if (!ggml_backend_sched_alloc_graph(sched_, graph_)) return false;
  // Graph inputs have no memory until the scheduler has allocated the graph, so feeds are written
  // here, again on each call.
  for (const auto& [tensor, values] : feeds_) upload(tensor, values);
  return ggml_backend_sched_graph_compute(sched_, graph_) == GGML_STATUS_SUCCESS;
}

std::vector<float> Rig::read(const ggml_tensor* t) const {
  if (t->type != GGML_TYPE_F32) throw std::invalid_argument("read() takes F32 tensors");
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(ggml_nelements(t)));
  for (std::int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (std::int64_t i2 = 0; i2 < t->ne[2]; ++i2)
      for (std::int64_t i1 = 0; i1 < t->ne[1]; ++i1)
        for (std::int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
          float v = 0.0f;
          // The byte offset comes from the strides, so a permuted or otherwise non-contiguous view
          // still reads out innermost dimension first, the order Host::v uses.
          const std::size_t offset =
              static_cast<std::size_t>(i0) * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
          ggml_backend_tensor_get(t, &v, offset, sizeof(float));
          out.push_back(v);
        }
  return out;
}

}  // namespace transcribe::conformer_test
