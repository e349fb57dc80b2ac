// mul_mat on the first Vulkan device (run with TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1 to take
// Mesa's software device) at the shapes of a whisper encoder layer and of one decoder step: the
// time of one graph compute, weights and activations already in device memory.
//
// On the software device a figure is only as good as the threads it ran with: the device runs
// LP_NUM_THREADS threads (unset: one per core the process may use) and its time follows them and the
// load on their cores, so every figure's label gives the device, the setting, the threads the device
// started and the cores (e.g. "llvmpipe (LLVM 15.0.6, 256 bits), LP_NUM_THREADS=unset, 7 device
// threads, 7 of 15 cores" under taskset -c 8-14). Compare figures only at the same threads and cores.
//
// Targets on the software device with 7 threads (LP_NUM_THREADS=7): F32 1500x512.512x512 within
// 257 ms, F16 1500x512.512x2048 within 1,164 ms, Q8_0 1x512.512x51865 within 118 ms and F16
// 1x1024.1024x4096 within 17.5 ms.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/common/random_floats.h"
#include "bench/common/vulkan_device.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

struct Shape {
  ggml_type type;
  int64_t k;  // reduced length
  int64_t m;  // weight rows
  int64_t n;  // activation rows
};

using bench::random_floats;

void BM_VulkanMulMat(benchmark::State& state, Shape s) {
  ggml_backend_t backend = bench::vulkan_backend_or_skip(state);
  if (backend == nullptr) return;
  ggml_init_params params{4 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, s.type, s.k, s.m);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.k, s.n);
  ggml_tensor* out = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, out);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (backend == nullptr || buffer == nullptr) {
    state.SkipWithError("cannot start the device or allocate the tensors");
  } else {
    const std::vector<float> weights = random_floats(static_cast<size_t>(s.k * s.m), 1);
    std::vector<uint8_t> encoded(ggml_nbytes(a));
    ggml_quantize_chunk(s.type, weights.data(), encoded.data(), 0, s.m, s.k, nullptr);
    ggml_backend_tensor_set(a, encoded.data(), 0, encoded.size());
    const std::vector<float> activations = random_floats(static_cast<size_t>(s.k * s.n), 2);
    ggml_backend_tensor_set(b, activations.data(), 0, ggml_nbytes(b));
    if (ggml_backend_graph_compute(backend, graph) != GGML_STATUS_SUCCESS) {  // compiles the pipeline
      state.SkipWithError("graph compute failed");
    } else {
      for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_backend_graph_compute(backend, graph));
      }
      state.SetLabel(bench::vulkan_device_label(ggml_backend_get_device(backend)));
      const double flops = 2.0 * static_cast<double>(s.k * s.m * s.n);
      state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    }
  }
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  ggml_free(ctx);
  if (backend != nullptr) ggml_backend_free(backend);
}

BENCHMARK_CAPTURE(BM_VulkanMulMat, f32_1500x512 .512x512, Shape{GGML_TYPE_F32, 512, 512, 1500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VulkanMulMat, f16_1500x512 .512x2048, Shape{GGML_TYPE_F16, 512, 2048, 1500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VulkanMulMat, q8_0_1500x2048 .2048x512, Shape{GGML_TYPE_Q8_0, 2048, 512, 1500})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VulkanMulMat, q8_0_1x512 .512x51865, Shape{GGML_TYPE_Q8_0, 512, 51865, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_VulkanMulMat, f16_1x1024 .1024x4096, Shape{GGML_TYPE_F16, 1024, 4096, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Next to nothing to compute: the fixed cost of one graph compute (recording, submission, the
// device's threads starting and the wait), which every row above pays once per iteration.
BENCHMARK_CAPTURE(BM_VulkanMulMat, f16_1x8 .8x8, Shape{GGML_TYPE_F16, 8, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
