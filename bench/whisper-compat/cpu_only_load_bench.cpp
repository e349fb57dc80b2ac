// A CPU-only load of a base-sized whisper model (d_model 512, 6 + 6 layers, 51864 ids, random F16
// weights, a legacy file the bench writes first) through whisper_init_from_file_with_params with
// GPU use off, each iteration in a fresh process: the GPU drivers are looked for once per process,
// so only a new process shows what a load costs when it starts them. The child times the load and
// reports its peak resident size (VmHWM) right after; the file is in the page cache (an untimed
// first child warms it).
//
// BM_CpuOnlyLoad is the load alone. BM_CpuOnlyLoadAfterGpuLookup lists every device first, inside
// the timed span, as a CPU load did while it started every GPU driver: the difference between the
// two rows is that cost (the Vulkan instance and every installed driver; Mesa's software device
// brings its compiler).

#include <benchmark/benchmark.h>

#include "whisper-compat/include/whisper.h"

#include "bench/common/peak_rss.h"
#include "bench/common/random_whisper_model.h"
#include "bench/common/run_self.h"
#include "ggml-backend.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

constexpr const char* kChildFlag = "--load-child";

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("cpu-only-load-bench");
  return dir;
}

const std::string& model_path() {
  static const std::string path = bench::base_f16_model_in(bench_dir());
  return path;
}

// The child: one load, then "<load ms> <peak MiB>" on standard output; status 1 when it failed.
int run_child(const char* path, bool list_devices_first) {
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  const auto start = std::chrono::steady_clock::now();
  if (list_devices_first) {
    (void)ggml_backend_dev_count();
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(path, params);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (ctx == nullptr) {
    return 1;
  }
  std::printf("%f %f\n", ms, bench::peak_rss_mib());
  std::fflush(stdout);
  whisper_free(ctx);
  return 0;
}

struct ChildResult {
  bool ok = false;
  double load_ms = 0;
  double peak_rss_mib = 0;
};

ChildResult spawn_child(bool list_devices_first) {
  const std::string text =
      bench::run_self("cpu_only_load_bench", {kChildFlag, list_devices_first ? "list" : "plain", model_path()});
  ChildResult result;
  result.ok = std::sscanf(text.c_str(), "%lf %lf", &result.load_ms, &result.peak_rss_mib) == 2;
  return result;
}

void run_loads(benchmark::State& state, bool list_devices_first) {
  if (model_path().empty() || !spawn_child(false).ok) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  double peak_sum = 0;
  for (auto _ : state) {
    const ChildResult r = spawn_child(list_devices_first);
    if (!r.ok) {
      state.SkipWithError("the load failed in the child");
      return;
    }
    state.SetIterationTime(r.load_ms / 1000.0);
    peak_sum += r.peak_rss_mib;
  }
  state.counters["peak_rss_mib"] = peak_sum / static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(model_path())) / 1e6;
}

void BM_CpuOnlyLoad(benchmark::State& state) { run_loads(state, false); }
void BM_CpuOnlyLoadAfterGpuLookup(benchmark::State& state) { run_loads(state, true); }

BENCHMARK(BM_CpuOnlyLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CpuOnlyLoadAfterGpuLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) {
    return run_child(argv[3], std::strcmp(argv[2], "list") == 0);
  }
  return bench::run_benchmarks_then_remove(argc, argv, bench_dir());
}
