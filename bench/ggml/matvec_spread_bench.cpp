// The decoder's vocabulary product, 1x512·512x51865 with Q8_0 weights (or F16, the second
// argument), timed after the work a whisper-base run does before it in the same process: the
// encoder's F16 products on 1,500 rows, then decoder steps whose six layers of Q8_0 mat-vecs run
// just before each vocabulary product. Each process is fresh (the bench starts itself again per
// sample), since what earlier work leaves behind is per process: which cores the pool's threads
// sit on, whether they are awake, where the buffers landed.
//
// A row reports over its processes the median of each one's vocabulary product times
// ("median_ms" is the median of those medians, "min_ms" and "max_ms" their extremes), so
// "max_over_min" is the spread between processes; "in_process_spread" is the largest ratio of one
// process's slowest step to its fastest; "fastest_min_ms" and "fastest_max_ms" are the extremes of
// each process's fastest step, the figures least disturbed by other work on the machine;
// "preempted_max" is the most times the system took a core from one process's threads during its
// timed steps, which is how other load on the machine (or two of the pool's threads put on one
// core) shows: a process preempted hundreds of times is slow for that reason. "layers_median_ms"
// and "layers_max_over_min" are the same figures for the decoder layers' computes, each of 36
// mat-vecs and so as many steps a held-up thread can hold back. "Alone"
// times the product in a process that ran nothing else before it. "OneCoreBusy" runs the usual
// sequence with a spinning process pinned to one of the bench's cores during the first half of
// its processes, as when another program takes a core: "busy_median_ms" and "quiet_median_ms" are
// the medians of the two halves, and "max_over_min" then shows how much a taken core costs. Pin
// the bench to a few cores (taskset) so that the spinner takes one the pool's threads use. The
// usual benchmark flags apply (e.g. --benchmark_filter=Usual).

#include <benchmark/benchmark.h>

#include "bench/common/random_floats.h"
#include "ggml-cpu.h"
#include "ggml.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* kChildFlag = "--spread-child";
constexpr int kProcesses = 8;
// Half of them with a core taken, half without.
constexpr int kBusyCoreProcesses = 10;
constexpr int kDecoderSteps = 48;
constexpr int kLayers = 6;
constexpr int64_t kState = 512;
constexpr int64_t kVocab = 51865;
constexpr int64_t kEncoderRows = 1500;

struct ContextFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;

using bench::random_floats;

ggml_tensor* weights(ggml_context* ctx, ggml_type type, int64_t k, int64_t m, uint32_t seed) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, k, m);
  const std::vector<float> values = random_floats(static_cast<size_t>(k * m), seed);
  ggml_quantize_chunk(type, values.data(), t->data, 0, m, k, nullptr);
  return t;
}

ggml_tensor* activations(ggml_context* ctx, int64_t k, int64_t n, uint32_t seed) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  const std::vector<float> values = random_floats(static_cast<size_t>(k * n), seed);
  std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
  return t;
}

// One graph with its plan and work buffer, computed as the engine computes (no pool of its own).
struct Graph {
  ggml_cgraph* graph = nullptr;
  ggml_cplan plan{};
  std::vector<uint8_t> work;

  void plan_for(int n_threads) {
    plan = ggml_graph_plan(graph, n_threads, nullptr);
    work.resize(plan.work_size);
    plan.work_data = work.data();
  }
  bool compute() { return ggml_graph_compute(graph, &plan) == GGML_STATUS_SUCCESS; }
};

struct Run {
  ContextPtr ctx;
  Graph encoder;
  Graph layers;
  Graph vocabulary;
};

// The encoder's products of one layer (attention projections and the feed-forward pair), the
// decoder layers' mat-vecs, and the vocabulary product.
Run build_run(int n_threads, ggml_type vocabulary_type) {
  Run run;
  ggml_init_params params{size_t{160} << 20, nullptr, false};
  run.ctx.reset(ggml_init(params));
  ggml_context* ctx = run.ctx.get();
  uint32_t seed = 1;

  run.encoder.graph = ggml_new_graph(ctx);
  ggml_tensor* x = activations(ctx, kState, kEncoderRows, seed++);
  for (int i = 0; i < 4; ++i) {
    ggml_build_forward_expand(run.encoder.graph,
                              ggml_mul_mat(ctx, weights(ctx, GGML_TYPE_F16, kState, kState, seed++), x));
  }
  ggml_tensor* up = ggml_mul_mat(ctx, weights(ctx, GGML_TYPE_F16, kState, 4 * kState, seed++), x);
  ggml_build_forward_expand(run.encoder.graph,
                            ggml_mul_mat(ctx, weights(ctx, GGML_TYPE_F16, 4 * kState, kState, seed++), up));

  run.layers.graph = ggml_new_graph(ctx);
  ggml_tensor* h = activations(ctx, kState, 1, seed++);
  for (int layer = 0; layer < kLayers; ++layer) {
    for (int i = 0; i < 4; ++i) {
      ggml_build_forward_expand(run.layers.graph,
                                ggml_mul_mat(ctx, weights(ctx, GGML_TYPE_Q8_0, kState, kState, seed++), h));
    }
    ggml_tensor* ff = ggml_mul_mat(ctx, weights(ctx, GGML_TYPE_Q8_0, kState, 4 * kState, seed++), h);
    ggml_build_forward_expand(run.layers.graph,
                              ggml_mul_mat(ctx, weights(ctx, GGML_TYPE_Q8_0, 4 * kState, kState, seed++), ff));
  }

  run.vocabulary.graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(run.vocabulary.graph,
                            ggml_mul_mat(ctx, weights(ctx, vocabulary_type, kState, kVocab, seed++), h));

  run.encoder.plan_for(n_threads);
  run.layers.plan_for(n_threads);
  run.vocabulary.plan_for(n_threads);
  return run;
}

double ms_of(const std::function<bool()>& body, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = body() && ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Involuntary context switches of all of this process's threads so far.
long preemptions() {
  rusage usage{};
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_nivcsw : 0;
}

// The child: "<median ms> <fastest ms> <slowest ms> <preemptions> <layers median ms>" of its
// vocabulary products and the steps around them, the last the median of the six decoder layers'
// computes before them (0 when there are none); status 1 on failure.
int run_child(bool usual, int n_threads, ggml_type vocabulary_type) {
  Run run = build_run(n_threads, vocabulary_type);
  bool ok = true;
  std::vector<double> times;
  std::vector<double> layer_times;
  // Either way the pool's threads exist before the first timed product.
  ms_of([&] { return usual ? run.encoder.compute() : run.vocabulary.compute(); }, ok);
  const long preempted_before = preemptions();
  for (int step = 0; step < kDecoderSteps; ++step) {
    if (usual) {
      layer_times.push_back(ms_of([&] { return run.layers.compute(); }, ok));
    }
    times.push_back(ms_of([&] { return run.vocabulary.compute(); }, ok));
  }
  const long preempted = preemptions() - preempted_before;
  if (!ok) return 1;
  std::sort(times.begin(), times.end());
  std::sort(layer_times.begin(), layer_times.end());
  const double layers_median = layer_times.empty() ? 0.0 : layer_times[layer_times.size() / 2];
  std::printf("%f %f %f %ld %f\n", times[times.size() / 2], times.front(), times.back(), preempted, layers_median);
  return 0;
}

struct ChildResult {
  bool ok = false;
  double median_ms = 0, fastest_ms = 0, slowest_ms = 0, layers_median_ms = 0;
  long preempted = 0;
};

ChildResult spawn_child(bool usual, int n_threads, ggml_type vocabulary_type) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    const std::string threads = std::to_string(n_threads);
    const std::string type = std::to_string(static_cast<int>(vocabulary_type));
    ::execl("/proc/self/exe", "matvec_spread_bench", kChildFlag, usual ? "usual" : "alone", threads.c_str(),
            type.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  ChildResult r;
  r.ok = std::sscanf(text.c_str(), "%lf %lf %lf %ld %lf", &r.median_ms, &r.fastest_ms, &r.slowest_ms, &r.preempted,
                     &r.layers_median_ms) == 5;
  return r;
}

// A process that spins on the last core this one may run on until it is killed; -1 when it
// could not be started.
pid_t start_spinner() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  int core = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) core = c;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    volatile uint64_t spins = 0;
    for (;;) {
      spins = spins + 1;
    }
  }
  return pid;
}

void stop_spinner(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_VocabularyMatVec(benchmark::State& state, bool usual, bool busy_core) {
  const int n_threads = static_cast<int>(state.range(0));
  const auto vocabulary_type = static_cast<ggml_type>(state.range(1));
  std::vector<double> medians;
  std::vector<double> busy_medians;
  std::vector<double> quiet_medians;
  std::vector<double> fastest;
  std::vector<double> layers_medians;
  double in_process_spread = 0;
  long preempted_max = 0;
  for (auto _ : state) {
    const bool busy = busy_core && medians.size() < static_cast<size_t>(kBusyCoreProcesses / 2);
    const pid_t spinner = busy ? start_spinner() : 0;
    if (spinner < 0) {
      state.SkipWithError("the spinner did not start");
      return;
    }
    const ChildResult r = spawn_child(usual, n_threads, vocabulary_type);
    stop_spinner(spinner);
    if (!r.ok) {
      state.SkipWithError("the child failed");
      return;
    }
    (busy ? busy_medians : quiet_medians).push_back(r.median_ms);
    state.SetIterationTime(r.median_ms / 1000.0);
    medians.push_back(r.median_ms);
    fastest.push_back(r.fastest_ms);
    layers_medians.push_back(r.layers_median_ms);
    in_process_spread = std::max(in_process_spread, r.slowest_ms / r.fastest_ms);
    preempted_max = std::max(preempted_max, r.preempted);
  }
  std::sort(medians.begin(), medians.end());
  state.counters["median_ms"] = medians[medians.size() / 2];
  state.counters["min_ms"] = medians.front();
  state.counters["max_ms"] = medians.back();
  state.counters["max_over_min"] = medians.back() / medians.front();
  state.counters["in_process_spread"] = in_process_spread;
  state.counters["preempted_max"] = static_cast<double>(preempted_max);
  // Each process's fastest step, little touched by other load on the machine: what differs here
  // comes from the process itself.
  std::sort(fastest.begin(), fastest.end());
  state.counters["fastest_min_ms"] = fastest.front();
  state.counters["fastest_max_ms"] = fastest.back();
  if (usual) {
    std::sort(layers_medians.begin(), layers_medians.end());
    state.counters["layers_median_ms"] = layers_medians[layers_medians.size() / 2];
    state.counters["layers_max_over_min"] = layers_medians.back() / layers_medians.front();
  }
  if (busy_core) {
    state.counters["busy_median_ms"] = median_of(busy_medians);
    state.counters["quiet_median_ms"] = median_of(quiet_medians);
  }
}

void BM_Alone(benchmark::State& state) { BM_VocabularyMatVec(state, false, false); }
void BM_AfterTheUsualSequence(benchmark::State& state) { BM_VocabularyMatVec(state, true, false); }
void BM_OneCoreBusy(benchmark::State& state) { BM_VocabularyMatVec(state, true, true); }

BENCHMARK(BM_Alone)->Args({4, GGML_TYPE_Q8_0})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kProcesses);
BENCHMARK(BM_AfterTheUsualSequence)
    ->Args({4, GGML_TYPE_Q8_0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kProcesses);
BENCHMARK(BM_OneCoreBusy)
    ->Args({4, GGML_TYPE_Q8_0})
    ->Args({4, GGML_TYPE_F16})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kBusyCoreProcesses);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kChildFlag) == 0) {
    return run_child(std::strcmp(argv[2], "usual") == 0, std::atoi(argv[3]),
                     static_cast<ggml_type>(std::atoi(argv[4])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
