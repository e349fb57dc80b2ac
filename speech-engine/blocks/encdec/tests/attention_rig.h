#pragma once
// A small decoder attention set-up for the builder tests: d_model 8 with two heads of four, one
// attention sublayer's weights with fixed-seed values, a key/value cache (F32 or F16) filled with
// fixed-seed values, and a scheduler over the CPU or over a fake GPU before the CPU.

#include "speech-engine/blocks/encdec/kv_cache.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <vector>

namespace transcribe::encdec_test {

inline constexpr int kDModel = 8;
inline constexpr int kHeads = 2;

struct RigOptions {
  ggml_type cache_type = GGML_TYPE_F32;
  int n_layers = 2;
  int n_ctx = 8;    // self positions per utterance
  int n_batch = 1;  // utterances the caches hold
  int T_enc = 5;    // cross frames per utterance
  bool biases = true;
  std::uint32_t seed = 7;
  // Where weights and caches live; null: the CPU only.
  ggml_backend_dev_t device = nullptr;
};

// Host copies of the weights; empty biases when the rig has none.
struct HostWeights {
  std::vector<float> wq, bq, wk, bk, wv, bv, wo, bo;
};

struct DeviceWeights {
  ggml_tensor* wq = nullptr;
  ggml_tensor* bq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* bk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* bv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* bo = nullptr;
};

class AttentionRig {
 public:
  explicit AttentionRig(const RigOptions& options);
  ~AttentionRig();
  AttentionRig(const AttentionRig&) = delete;
  AttentionRig& operator=(const AttentionRig&) = delete;

  // False when a buffer or the scheduler could not be made.
  bool ready() const { return ready_; }
  const RigOptions& options() const { return options_; }
  const encdec::KvCache& cache() const { return cache_; }
  const HostWeights& host() const { return host_; }
  const DeviceWeights& weights() const { return device_; }
  ggml_backend_sched_t sched() const { return sched_; }

  // The cache tensor's values as stored now (F16 widened).
  std::vector<float> read(const ggml_tensor* cache_tensor) const;
  // Stores the values (rounded to F16 for an F16 cache).
  void write(ggml_tensor* cache_tensor, const std::vector<float>& values) const;
  // Values as the cache stores them.
  std::vector<float> stored(std::vector<float> values) const;

 private:
  RigOptions options_;
  bool ready_ = false;
  ggml_backend_t cpu_ = nullptr;
  ggml_backend_t device_backend_ = nullptr;
  ggml_context* tensors_ = nullptr;
  ggml_context* cache_context_ = nullptr;
  ggml_backend_buffer_t weight_buffer_ = nullptr;
  ggml_backend_buffer_t cache_buffer_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  encdec::KvCache cache_;
  HostWeights host_;
  DeviceWeights device_;
};

// One graph computed on a rig. Inputs made here are uploaded by compute().
class GraphRun {
 public:
  explicit GraphRun(const AttentionRig& rig);
  ~GraphRun();
  GraphRun(const GraphRun&) = delete;
  GraphRun& operator=(const GraphRun&) = delete;

  ggml_context* ctx() const { return ctx_; }
  ggml_cgraph* graph() const { return graph_; }

  ggml_tensor* f32(std::vector<std::int64_t> ne, std::vector<float> values);
  ggml_tensor* f16(std::vector<std::int64_t> ne, const std::vector<float>& values);
  ggml_tensor* i64(std::vector<std::int64_t> ne, std::vector<std::int64_t> values);

  // Expands `out` last, computes and returns its values; a null `out` or a failed computation
  // is a test failure and gives an empty list.
  std::vector<float> compute(ggml_tensor* out);

 private:
  struct Upload {
    ggml_tensor* tensor;
    std::vector<std::uint8_t> bytes;
  };
  ggml_tensor* input(ggml_type type, const std::vector<std::int64_t>& ne, const void* data, std::size_t bytes);

  const AttentionRig& rig_;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  std::vector<Upload> uploads_;
};

// Values in [-scale, scale) from a fixed seed.
std::vector<float> random_values(std::size_t n, float scale, std::uint32_t seed);

// Elements [start, start + count) of a host array, and writing them back.
std::vector<float> slice(const std::vector<float>& values, std::int64_t start, std::int64_t count);
void put(std::vector<float>& values, std::int64_t start, const std::vector<float>& part);

}  // namespace transcribe::encdec_test
