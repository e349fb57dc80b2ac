// One whisper encoder layer's attention (1,500 queries and keys, heads of 64; 6 heads as tiny
// builds them, 8 as base) on the first Vulkan device, fused (flash_attn_ext) and unfused (the KQ
// product, soft_max_ext, the KQV product, with the copies the encoder makes), with F32 keys and
// values and with the F16 ones the encoder casts them to for flash attention: the time of one
// graph compute, inputs already in device memory. Run with TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1
// (LP_NUM_THREADS sets the software device's threads). Target: fused at or below unfused.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/common/random_floats.h"
#include "bench/common/vulkan_device.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

constexpr int64_t kHeadDim = 64;
constexpr int64_t kPositions = 1500;

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, bool fused) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  if (fused) {
    return ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [d, heads, n]
  }
  ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f);  // [n, n, heads]
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                      // [n, d, heads]
  return ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v_t, kq), 0, 2, 1, 3));         // [d, heads, n]
}

// Arguments: fused, K and V in F16, heads.
void BM_VulkanAttention(benchmark::State& state) {
  const bool fused = state.range(0) != 0;
  const ggml_type kv_type = state.range(1) != 0 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const int64_t heads = state.range(2);
  ggml_backend_t backend = bench::vulkan_backend_or_skip(state);
  if (backend == nullptr) return;
  ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* inputs[3];
  for (int i = 0; i < 3; ++i) {
    inputs[i] = ggml_new_tensor_3d(ctx, i == 0 ? GGML_TYPE_F32 : kv_type, kHeadDim, kPositions, heads);
  }
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, attention(ctx, inputs[0], inputs[1], inputs[2], fused));
  ggml_backend_buffer_t buffer = backend == nullptr ? nullptr : ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    state.SkipWithError("cannot start the device or allocate the tensors");
  } else {
    for (uint32_t i = 0; i < 3; ++i) {
      const std::vector<float> values = bench::random_floats(static_cast<size_t>(ggml_nelements(inputs[i])), i + 1);
      if (inputs[i]->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> halves(values.size());
        ggml_fp32_to_fp16_row(values.data(), halves.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(inputs[i], halves.data(), 0, ggml_nbytes(inputs[i]));
      } else {
        ggml_backend_tensor_set(inputs[i], values.data(), 0, ggml_nbytes(inputs[i]));
      }
    }
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {  // compiles the pipelines
      state.SkipWithError("graph compute failed");
    } else {
      for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_backend_graph_compute(backend, graph));
      }
      state.SetLabel(bench::vulkan_device_label(ggml_backend_get_device(backend)));
    }
  }
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  if (backend != nullptr) ggml_backend_free(backend);
}

// Fused and unfused side by side in each shape. The CPU column is the whole process's (the software
// device's threads included), which a shared machine's load moves far less than the wall time.
BENCHMARK(BM_VulkanAttention)
    ->ArgNames({"fused", "f16_kv", "heads"})
    ->Args({1, 0, 6})
    ->Args({0, 0, 6})
    ->Args({1, 1, 6})
    ->Args({0, 1, 6})
    ->Args({1, 1, 8})
    ->Args({0, 1, 8})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
