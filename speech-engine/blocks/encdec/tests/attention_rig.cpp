/*
 * Builds the weights, caches and scheduler that attention tests run on, and computes single graphs
 * against them. The rig first describes its tensors without memory, then allocates them on one
 * backend and fills them with seeded random values, keeping host copies of the weights for the
 * reference loops. A run borrows the rig's scheduler, holds its input data until the graph has
 * been allocated, then uploads, computes and copies the result out. The rig must therefore outlive
 * its runs, while cache changes persist in it from one run to the next.
 */
#include "speech-engine/blocks/encdec/tests/attention_rig.h"

#include "ggml-alloc.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace transcribe::encdec_test {

namespace {

// Used both for a run's graph and for the scheduler, which has to be able to hold that graph.
constexpr std::size_t kGraphSize = 1024;
// Bounds the tensors a run may create, views and intermediate results included, since it sizes the
// metadata context.
constexpr std::size_t kRunTensors = 256;

ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, const std::vector<std::int64_t>& ne) {
  return ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
}

void set_f32(ggml_tensor* t, const std::vector<float>& values) {
  if (t != nullptr) {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
  }
}

}  // namespace

std::vector<float> random_values(std::size_t n, float scale, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-scale, scale);
  std::vector<float> values(n);
  for (float& v : values) {
    v = distribution(generator);
  }
  return values;
}

// The range is not checked: start + count must stay within the array.
std::vector<float> slice(const std::vector<float>& values, std::int64_t start, std::int64_t count) {
  return {values.begin() + start, values.begin() + start + count};
}

// Overwrites in place and never grows the array, so the part has to fit behind start.
void put(std::vector<float>& values, std::int64_t start, const std::vector<float>& part) {
  std::copy(part.begin(), part.end(), values.begin() + start);
}

AttentionRig::AttentionRig(const RigOptions& options) : options_(options) {
  const std::int64_t d = kDModel;
  // The last argument turns off data allocation, so the context needs room for tensor headers
  // only; the memory comes later from a backend buffer.
  tensors_ = ggml_init(ggml_init_params{16 * ggml_tensor_overhead(), nullptr, true});
  auto matrix = [&] { return ggml_new_tensor_2d(tensors_, GGML_TYPE_F32, d, d); };
  auto vector = [&] { return options.biases ? ggml_new_tensor_1d(tensors_, GGML_TYPE_F32, d) : nullptr; };
  // Braced initialisation evaluates left to right, so the tensors are created in the field order
  // of DeviceWeights.
  device_ = {matrix(), vector(), matrix(), vector(), matrix(), vector(), matrix(), vector()};

  // Caches live in a context of their own, as a family keeps them.
  const std::int64_t self_elements = std::int64_t{options.n_layers} * options.n_batch * options.n_ctx * d;
  // The default options give 2 * 1 * 5 * 8 = 80 cross elements, against 2 * 1 * 8 * 8 = 128 for
  // the self cache.
  const std::int64_t cross_elements = std::int64_t{options.n_layers} * options.n_batch * options.T_enc * d;
  ggml_context* caches = ggml_init(ggml_init_params{8 * ggml_tensor_overhead(), nullptr, true});
  cache_context_ = caches;
  cache_.kv_self_k = ggml_new_tensor_1d(caches, options.cache_type, self_elements);
  cache_.kv_self_v = ggml_new_tensor_1d(caches, options.cache_type, self_elements);
  cache_.kv_cross_k = ggml_new_tensor_1d(caches, options.cache_type, cross_elements);
  cache_.kv_cross_v = ggml_new_tensor_1d(caches, options.cache_type, cross_elements);
  cache_.n_ctx = options.n_ctx;

  // Created even when a device is given, because the scheduler requires the CPU as its last
  // backend.
  cpu_ = ggml_backend_cpu_init();
  std::vector<ggml_backend_t> backends;
  if (options.device != nullptr) {
    device_backend_ = ggml_backend_dev_init(options.device, nullptr);
    // Leaves ready_ false and the later handles null, which the ggml free functions called by the
    // destructor accept.
    if (device_backend_ == nullptr) {
      return;
    }
    backends.push_back(device_backend_);
  }
  backends.push_back(cpu_);
  // The device when there is one, otherwise the CPU. Weights and caches both live there.
  ggml_backend_t home = backends.front();
  weight_buffer_ = ggml_backend_alloc_ctx_tensors(tensors_, home);
  ggml_backend_buffer_set_usage(weight_buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  cache_buffer_ = ggml_backend_alloc_ctx_tensors(caches, home);
  sched_ = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), kGraphSize, false, true);
  ready_ = weight_buffer_ != nullptr && cache_buffer_ != nullptr && sched_ != nullptr;
  if (!ready_) {
    return;
  }

  std::uint32_t seed = options.seed;
  // Only tensors that exist use up a seed. Starting from 7, wk gets seed 9 with biases but 8
  // without, so rigs that differ in biases differ in weights too.
  auto weight_values = [&](ggml_tensor* t, std::vector<float>& host, float scale) {
    if (t == nullptr) {
      return;
    }
    host = random_values(static_cast<std::size_t>(ggml_nelements(t)), scale, seed++);
    set_f32(t, host);
  };
  weight_values(device_.wq, host_.wq, 0.5f);
  weight_values(device_.bq, host_.bq, 0.2f);
  weight_values(device_.wk, host_.wk, 0.5f);
  weight_values(device_.bk, host_.bk, 0.2f);
  weight_values(device_.wv, host_.wv, 0.5f);
  weight_values(device_.bv, host_.bv, 0.2f);
  weight_values(device_.wo, host_.wo, 0.5f);
  weight_values(device_.bo, host_.bo, 0.2f);
  // The caches continue the seed sequence. Random contents in every slice make a read or write at
  // the wrong offset change the numbers, which zeros could conceal.
  for (ggml_tensor* t : {cache_.kv_self_k, cache_.kv_self_v, cache_.kv_cross_k, cache_.kv_cross_v}) {
    write(t, random_values(static_cast<std::size_t>(ggml_nelements(t)), 1.0f, seed++));
  }
}

// The scheduler goes first because it refers to the backends, and the buffers go before the
// backends they were allocated from.
AttentionRig::~AttentionRig() {
  ggml_backend_sched_free(sched_);
  ggml_backend_buffer_free(cache_buffer_);
  ggml_backend_buffer_free(weight_buffer_);
  ggml_free(cache_context_);
  ggml_free(tensors_);
  ggml_backend_free(device_backend_);
  ggml_backend_free(cpu_);
}

// Applies the same F16 round trip as write followed by read, so expected values can be compared
// with cache contents.
std::vector<float> AttentionRig::stored(std::vector<float> values) const {
  if (options_.cache_type == GGML_TYPE_F16) {
    for (float& v : values) {
      v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
  }
  return values;
}

std::vector<float> AttentionRig::read(const ggml_tensor* cache_tensor) const {
  const std::size_t n = static_cast<std::size_t>(ggml_nelements(cache_tensor));
  std::vector<float> values(n);
  if (cache_tensor->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(n);
    ggml_backend_tensor_get(cache_tensor, half.data(), 0, n * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(half.data(), values.data(), static_cast<std::int64_t>(n));
  } else {
    ggml_backend_tensor_get(cache_tensor, values.data(), 0, n * sizeof(float));
  }
  return values;
}

// Writing starts at element 0; a list shorter than the tensor leaves the rest of it unchanged.
void AttentionRig::write(ggml_tensor* cache_tensor, const std::vector<float>& values) const {
  if (cache_tensor->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(values.size());
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(values.size()));
    ggml_backend_tensor_set(cache_tensor, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(cache_tensor, values.data(), 0, values.size() * sizeof(float));
  }
}

GraphRun::GraphRun(const AttentionRig& rig) : rig_(rig) {
  // Room for headers and the graph structure only, as tensor data is allocated by the scheduler in
  // compute.
  const std::size_t bytes = kRunTensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphSize, false);
  ctx_ = ggml_init(ggml_init_params{bytes, nullptr, true});
  graph_ = ggml_new_graph_custom(ctx_, kGraphSize, false);
}

GraphRun::~GraphRun() { ggml_free(ctx_); }

ggml_tensor* GraphRun::input(ggml_type type, const std::vector<std::int64_t>& ne, const void* data, std::size_t bytes) {
  ggml_tensor* t = new_tensor(ctx_, type, ne);
  ggml_set_input(t);
  const auto* first = static_cast<const std::uint8_t*>(data);
  // The bytes are copied because the tensor has no memory yet and the caller's data, such as the
  // temporary in f16, is gone by the time compute uploads it.
  uploads_.push_back({t, std::vector<std::uint8_t>(first, first + bytes)});
  return t;
}

ggml_tensor* GraphRun::f32(std::vector<std::int64_t> ne, std::vector<float> values) {
  return input(GGML_TYPE_F32, ne, values.data(), values.size() * sizeof(float));
}

ggml_tensor* GraphRun::f16(std::vector<std::int64_t> ne, const std::vector<float>& values) {
  std::vector<ggml_fp16_t> half(values.size());
  ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<std::int64_t>(values.size()));
  return input(GGML_TYPE_F16, ne, half.data(), half.size() * sizeof(ggml_fp16_t));
}

ggml_tensor* GraphRun::i64(std::vector<std::int64_t> ne, std::vector<std::int64_t> values) {
  return input(GGML_TYPE_I64, ne, values.data(), values.size() * sizeof(std::int64_t));
}

std::vector<float> GraphRun::compute(ggml_tensor* out) {
  if (out == nullptr) {
    ADD_FAILURE() << "the builder returned no tensor";
    return {};
  }
  // Marked as an output so that the allocator does not reuse its memory before it is read back.
  ggml_set_output(out);
  // The builder has already expanded its cache writes, so adding the result now places the
  // attention after them.
  ggml_build_forward_expand(graph_, out);
  // Runs on one rig share the scheduler, so the previous run's allocation is dropped first.
  // Earlier results are unaffected, having been copied to the host.
  ggml_backend_sched_reset(rig_.sched());
  if (!ggml_backend_sched_alloc_graph(rig_.sched(), graph_)) {
    ADD_FAILURE() << "graph allocation failed";
    return {};
  }
  // Uploading has to follow allocation, which is what gives the input tensors their memory.
  for (const Upload& upload : uploads_) {
    // An input the builder left out of the graph has no memory; that is a fault of the builder.
    if (upload.tensor->buffer == nullptr) {
      ADD_FAILURE() << "an input is not part of the graph";
      continue;
    }
    EXPECT_EQ(upload.bytes.size(), ggml_nbytes(upload.tensor));
    ggml_backend_tensor_set(upload.tensor, upload.bytes.data(), 0, upload.bytes.size());
  }
  if (ggml_backend_sched_graph_compute(rig_.sched(), graph_) != GGML_STATUS_SUCCESS) {
    ADD_FAILURE() << "graph computation failed";
    return {};
  }
  EXPECT_EQ(out->type, GGML_TYPE_F32);
  std::vector<float> values(static_cast<std::size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
  return values;
}

}  // namespace transcribe::encdec_test
