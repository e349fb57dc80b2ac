// mul_mat of the runtime with F32, F16, Q8_0 and Q4_K weights at the shapes of a whisper-base
// encoder layer and of one decoder step, on 1, 4 and all threads, next to OpenBLAS sgemm on the
// same shapes and the machine's memory read bandwidth, all measured in this run.
//
// Targets: the encoder-shape F32 and F16 products reach 0.8x the OpenBLAS GFLOP/s or better with
// all threads; the decoder-step mat-vec with Q8_0 and Q4_K weights streams them at 0.6x the read
// bandwidth or better ("of_bandwidth" on the all-threads rows).
//
// The decoder step reads weights that would fit in the last-level cache, so each iteration walks
// through enough copies of them (kStreamBytes in total) that they come from memory, as the many
// layers of a real decoder do.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <omp.h>

#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/random_floats.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

struct Shape {
  const char* name;
  int64_t k;  // reduced length
  int64_t m;  // weight rows (outputs per activation row)
  int64_t n;  // activation rows
};

constexpr Shape kShapes[] = {
    {"enc_1500x512.512x512", 512, 512, 1500},    {"enc_1500x512.512x2048", 512, 2048, 1500},
    {"enc_1500x2048.2048x512", 2048, 512, 1500}, {"dec_1x512.512x51865", 512, 51865, 1},
    {"dec_1x1024.1024x4096", 1024, 4096, 1},
};

constexpr ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K};

constexpr size_t kStreamBytes = size_t{256} << 20;  // well past any last-level cache here

int all_threads() { return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))); }

int copies_for(const Shape& s, size_t weight_bytes) {
  if (s.n > 1) return 1;  // compute-bound: one copy stays in cache as it would in a real layer
  return static_cast<int>(std::max<size_t>(2, (kStreamBytes + weight_bytes - 1) / weight_bytes));
}

using bench::random_floats;

// ---- memory bandwidth ----

// Bytes per second read by n threads summing a buffer far larger than the caches.
double read_bandwidth(int n_threads, int passes) {
  static std::vector<uint64_t> buffer(size_t{512} << 17, 1);  // 512 MiB
  double best = 0.0;
  for (int pass = 0; pass < passes; ++pass) {
    uint64_t sum = 0;
    const double start = omp_get_wtime();
#pragma omp parallel for num_threads(n_threads) reduction(+ : sum) schedule(static)
    for (size_t i = 0; i < buffer.size(); ++i) sum += buffer[i];
    const double seconds = omp_get_wtime() - start;
    benchmark::DoNotOptimize(sum);
    best = std::max(best, static_cast<double>(buffer.size() * sizeof(uint64_t)) / seconds);
  }
  return best;
}

// The machine's figure: all threads, best of several passes, measured once per run.
double machine_bandwidth() {
  static const double bandwidth = read_bandwidth(all_threads(), 5);
  return bandwidth;
}

void BM_ReadBandwidth(benchmark::State& state, int n_threads) {
  double best = 0.0;
  for (auto _ : state) best = std::max(best, read_bandwidth(n_threads, 1));
  state.counters["GB/s"] = best / 1e9;
}

// ---- the runtime ----

struct ContextFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

// One product set up for timing: weights (and their copies), activations, graph, work buffer.
struct Problem {
  ggml_type type;
  const Shape* shape;
  int copies = 1;
  size_t weight_bytes = 0;
  std::unique_ptr<ggml_context, ContextFree> ctx;
  ggml_cgraph* graph = nullptr;
};

std::unique_ptr<Problem> build_problem(ggml_type type, const Shape& s) {
  auto p = std::make_unique<Problem>();
  p->type = type;
  p->shape = &s;
  p->weight_bytes = ggml_row_size(type, s.k) * static_cast<size_t>(s.m);
  p->copies = copies_for(s, p->weight_bytes);
  const size_t activation_bytes = static_cast<size_t>(s.k * s.n) * sizeof(float);
  const size_t output_bytes = static_cast<size_t>(s.m * s.n) * sizeof(float) * static_cast<size_t>(p->copies);
  const size_t mem = p->weight_bytes * static_cast<size_t>(p->copies) + activation_bytes + output_bytes +
                     ggml_graph_overhead() + static_cast<size_t>(4 * p->copies + 8) * ggml_tensor_overhead() +
                     (size_t{1} << 20);
  ggml_init_params params{mem, nullptr, false};
  p->ctx.reset(ggml_init(params));

  ggml_tensor* b = ggml_new_tensor_2d(p->ctx.get(), GGML_TYPE_F32, s.k, s.n);
  const std::vector<float> activations = random_floats(static_cast<size_t>(s.k * s.n), 2);
  std::copy(activations.begin(), activations.end(), static_cast<float*>(b->data));

  // encode the weights once, then copy the bytes
  std::vector<uint8_t> encoded(p->weight_bytes);
  {
    const std::vector<float> weights = random_floats(static_cast<size_t>(s.k * s.m), 1);
    ggml_quantize_chunk(type, weights.data(), encoded.data(), 0, s.m, s.k, nullptr);
  }
  p->graph = ggml_new_graph(p->ctx.get());
  for (int c = 0; c < p->copies; ++c) {
    ggml_tensor* a = ggml_new_tensor_2d(p->ctx.get(), type, s.k, s.m);
    std::copy(encoded.begin(), encoded.end(), static_cast<uint8_t*>(a->data));
    ggml_build_forward_expand(p->graph, ggml_mul_mat(p->ctx.get(), a, b));
  }
  return p;
}

// The last problem built is kept: rows with the same type and shape differ only in threads.
Problem& problem(ggml_type type, const Shape& s) {
  static std::unique_ptr<Problem> cached;
  if (!cached || cached->type != type || cached->shape != &s) {
    cached.reset();
    cached = build_problem(type, s);
  }
  return *cached;
}

// A thread pool made once per thread count, as the engine keeps its pool between computes.
ggml_threadpool* pool_for(int n_threads) {
  static ggml_threadpool* pool = nullptr;
  static int pool_threads = 0;
  if (pool_threads != n_threads) {
    if (pool != nullptr) ggml_threadpool_free(pool);
    ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
    pool = ggml_threadpool_new(&params);
    pool_threads = n_threads;
  }
  return pool;
}

// GFLOP/s; for the mat-vec also the weight bytes streamed per second and that rate as a share of
// the machine's read bandwidth (rate counters divide by the measured time when printed).
void report(benchmark::State& state, const Shape& s, int copies, size_t weight_bytes) {
  const double flops = 2.0 * static_cast<double>(s.k * s.m * s.n) * copies;
  state.counters["GFLOP/s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  if (s.n == 1) {
    const double bytes = static_cast<double>(weight_bytes) * copies;
    state.counters["weights_GB/s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["of_bandwidth"] =
        benchmark::Counter(bytes / machine_bandwidth(), benchmark::Counter::kIsIterationInvariantRate);
  }
}

void BM_MulMat(benchmark::State& state, ggml_type type, const Shape* s, int n_threads) {
  Problem& p = problem(type, *s);
  ggml_threadpool* pool = pool_for(n_threads);
  ggml_cplan plan = ggml_graph_plan(p.graph, n_threads, pool);
  std::vector<uint8_t> work(plan.work_size);
  plan.work_data = work.data();
  for (auto _ : state) {
    if (ggml_graph_compute(p.graph, &plan) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("compute failed");
      break;
    }
  }
  report(state, *s, p.copies, p.weight_bytes);
}

// ---- OpenBLAS ----

struct BlasProblem {
  const Shape* shape = nullptr;
  int copies = 1;
  std::vector<float> a, b, c;  // a: copies x (m x k), b: n x k, c: n x m
};

BlasProblem& blas_problem(const Shape& s) {
  static BlasProblem cached;
  if (cached.shape != &s) {
    cached = BlasProblem{};
    cached.shape = &s;
    cached.copies = copies_for(s, static_cast<size_t>(s.k * s.m) * sizeof(float));
    const std::vector<float> a = random_floats(static_cast<size_t>(s.k * s.m), 1);
    cached.a.reserve(a.size() * static_cast<size_t>(cached.copies));
    for (int c = 0; c < cached.copies; ++c) cached.a.insert(cached.a.end(), a.begin(), a.end());
    cached.b = random_floats(static_cast<size_t>(s.k * s.n), 2);
    cached.c.assign(static_cast<size_t>(s.m * s.n), 0.0f);
  }
  return cached;
}

void BM_OpenblasSgemm(benchmark::State& state, const Shape* s, int n_threads) {
  BlasProblem& p = blas_problem(*s);
  openblas_set_num_threads(n_threads);
  const auto m = static_cast<int>(s->m), n = static_cast<int>(s->n), k = static_cast<int>(s->k);
  for (auto _ : state) {
    for (int c = 0; c < p.copies; ++c) {
      // out (n x m) = activations (n x k) * weights (m x k)^T, the runtime's orientation
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, m, k, 1.0f, p.b.data(), k,
                  p.a.data() + static_cast<size_t>(c) * static_cast<size_t>(m * k), k, 0.0f, p.c.data(), m);
    }
    benchmark::DoNotOptimize(p.c.data());
  }
  report(state, *s, p.copies, static_cast<size_t>(s->k * s->m) * sizeof(float));
}

std::vector<int> thread_counts() {
  std::vector<int> counts{1, 4, all_threads()};
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

void register_all() {
  for (int t : thread_counts()) {
    benchmark::RegisterBenchmark(("read_bandwidth/threads:" + std::to_string(t)).c_str(), BM_ReadBandwidth, t)
        ->Iterations(5)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const Shape& s : kShapes) {
    for (int t : thread_counts()) {
      const std::string name = "openblas_sgemm/" + std::string(s.name) + "/threads:" + std::to_string(t);
      benchmark::RegisterBenchmark(name.c_str(), BM_OpenblasSgemm, &s, t)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    for (ggml_type type : kTypes) {
      for (int t : thread_counts()) {
        const std::string name =
            "mul_mat/" + std::string(ggml_type_name(type)) + "/" + s.name + "/threads:" + std::to_string(t);
        benchmark::RegisterBenchmark(name.c_str(), BM_MulMat, type, &s, t)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("OpenBLAS core: %s; memory read bandwidth (all %d threads): %.1f GB/s\n", openblas_get_corename(),
              all_threads(), machine_bandwidth() / 1e9);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
