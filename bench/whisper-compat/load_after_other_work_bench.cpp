// What a user waits for at the start of a dictation or a meeting, after other work: a CPU load of a
// base-sized whisper model (random F16 weights, a legacy file the bench writes first, in the page
// cache) and its first window (30 s of audio, greedy, at most 16 tokens), in a fresh process that
// starts right after another process touched and freed kChurnMiB of memory, so the kernel hands
// the load pages it must clear again.
//
// BM_LoadAfterOtherWork/as_built is the library as it is (the loader advises the weights for
// transparent huge pages once it has read them). BM_LoadAfterOtherWork/small_pages turns huge
// pages off for the loading process (PR_SET_THP_DISABLE): where the system gives huge pages only on
// advice, that is the library without any advice. Counters: the load and the first window apart,
// and the peak size.
// Pin it (taskset) and set no thread count: the window runs on 4 threads.

#include <benchmark/benchmark.h>

#include "whisper-compat/include/whisper.h"

#include "bench/common/peak_rss.h"
#include "bench/common/random_whisper_model.h"
#include "bench/common/run_self.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr const char* kChildFlag = "--window-child";
constexpr const char* kChurnFlag = "--churn-child";
constexpr std::size_t kChurnMiB = 2048;
constexpr int kThreads = 4;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("load-after-work-bench");
  return dir;
}

const std::string& model_path() {
  static const std::string path = bench::base_f16_model_in(bench_dir());
  return path;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Other work: every page of a large block written once, then the process ends.
int run_churn() {
  const std::size_t bytes = kChurnMiB << 20;
  std::vector<unsigned char> block(bytes);
  for (std::size_t i = 0; i < bytes; i += 4096) {
    block[i] = static_cast<unsigned char>(i >> 12);
  }
  std::printf("%d\n", block[bytes / 2]);
  return 0;
}

// The child: "<load ms> <window ms> <peak MiB>" on standard output; status 1 when it failed.
int run_window(const char* path, bool small_pages) {
  if (small_pages && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    return 1;
  }
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  std::vector<float> pcm(30 * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (220.0 + 20.0 * t) * t));
  }
  const Clock::time_point start = Clock::now();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(path, params);
  if (ctx == nullptr) {
    return 1;
  }
  const double load_ms = ms_since(start);
  whisper_full_params run = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  run.n_threads = kThreads;
  run.single_segment = true;
  run.max_tokens = 16;
  run.print_progress = false;
  run.print_realtime = false;
  const Clock::time_point window = Clock::now();
  const int status = whisper_full(ctx, run, pcm.data(), static_cast<int>(pcm.size()));
  const double window_ms = ms_since(window);
  whisper_free(ctx);
  if (status != 0) {
    return 1;
  }
  std::printf("%f %f %f\n", load_ms, window_ms, bench::peak_rss_mib());
  return 0;
}

std::string run_self(const std::vector<std::string>& args) {
  return bench::run_self("load_after_other_work_bench", args);
}

void BM_LoadAfterOtherWork(benchmark::State& state, bool small_pages) {
  if (model_path().empty() || run_self({kChildFlag, "as_built", model_path()}).empty()) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  double load_sum = 0, window_sum = 0, peak_sum = 0;
  for (auto _ : state) {
    if (run_self({kChurnFlag}).empty()) {
      state.SkipWithError("the other work failed");
      return;
    }
    const std::string text = run_self({kChildFlag, small_pages ? "small" : "as_built", model_path()});
    double load_ms = 0, window_ms = 0, peak = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %lf", &load_ms, &window_ms, &peak) != 3) {
      state.SkipWithError("the load or the window failed in the child");
      return;
    }
    state.SetIterationTime((load_ms + window_ms) / 1000.0);
    load_sum += load_ms;
    window_sum += window_ms;
    peak_sum += peak;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load_sum / n;
  state.counters["window_ms"] = window_sum / n;
  state.counters["peak_rss_mib"] = peak_sum / n;
}

BENCHMARK_CAPTURE(BM_LoadAfterOtherWork, as_built, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_LoadAfterOtherWork, small_pages, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kChurnFlag) == 0) {
    return run_churn();
  }
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) {
    return run_window(argv[3], std::strcmp(argv[2], "small") == 0);
  }
  return bench::run_benchmarks_then_remove(argc, argv, bench_dir());
}
