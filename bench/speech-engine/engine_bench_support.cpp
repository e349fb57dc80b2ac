/*
 * Times opening, reading and closing a file within each iteration and, separately, the compute of
 * a ggml graph whose tensors are filled once before the timed loop.
 */
#include "bench/speech-engine/engine_bench_support.h"

#include "testing/whisper_models/tiny_whisper.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <cstdio>
#include <vector>

namespace engine_bench {

void plain_file_read(benchmark::State& state, ModelPath path) {
  if (path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  std::vector<char> buffer(std::size_t{8} << 20);
  std::size_t total = 0;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path().c_str(), "rb");
    // Restarts per iteration, so the MB counter covers one pass over the file, or 0 if it cannot
    // be opened.
    total = 0;
    while (file != nullptr) {
      const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
      total += n;
      // A short count means end of file or a read error; a file of exactly 16 MiB takes a third
      // read that returns 0.
      if (n < buffer.size()) break;
    }
    if (file != nullptr) std::fclose(file);
    benchmark::DoNotOptimize(total);
  }
  state.counters["MB"] = static_cast<double>(total) / 1e6;
}

void f16_matmul_rate(benchmark::State& state, std::int64_t k, std::int64_t m, std::int64_t n) {
  const int threads = static_cast<int>(state.range(0));
  // With no_alloc set, the context holds only tensor and graph metadata; the backend buffer
  // allocated below provides the data memory and must exist before tensors are set.
  ggml_context* ctx = ggml_init(ggml_init_params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true});
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, m);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, y);
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, threads);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  const std::vector<float> wf = test_whisper::random_values(static_cast<std::size_t>(k * m), 3, 1.0f);
  std::vector<ggml_fp16_t> wh(wf.size());
  ggml_fp32_to_fp16_row(wf.data(), wh.data(), static_cast<std::int64_t>(wf.size()));
  ggml_backend_tensor_set(w, wh.data(), 0, wh.size() * sizeof(ggml_fp16_t));
  const std::vector<float> xf = test_whisper::random_values(static_cast<std::size_t>(k * n), 4, 1.0f);
  ggml_backend_tensor_set(x, xf.data(), 0, xf.size() * sizeof(float));
  for (auto _ : state) {
    ggml_backend_graph_compute(backend, graph);
  }
  state.counters["threads"] = threads;
  // For k=512, m=2048, n=500 this is about 1.05 per iteration, which the flag multiplies by the
  // iteration count and divides by elapsed time.
  state.counters["GFLOPS"] =
      benchmark::Counter(2.0 * static_cast<double>(k * m * n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(backend);
  ggml_free(ctx);
}

}  // namespace engine_bench
