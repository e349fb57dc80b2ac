// What a user waits for at the start of a dictation or a meeting: a CPU load of a base-sized
// whisper model (random F16 weights, 148 MB, a legacy file the bench writes first, in the page
// cache) and its first window (30 s of audio, greedy, at most 16 tokens), each sample in a fresh
// process, in three orders:
//  - fresh: the process loads first thing;
//  - after_a_session: the process loads, runs the window and frees the model first, then loads
//    again (the timed load and window are the second ones);
//  - after_other_work: the process starts right after another process touched and freed kChurnMiB
//    of memory;
//  - after_other_work_small_pages: the same with huge pages off for the loading process
//    (PR_SET_THP_DISABLE): where the system gives huge pages only on advice, that is the library
//    without any advice;
//  - file_dropped: the model file was dropped from the page cache first, so the load reads it from
//    the disk (or the host's cache of it);
//  - file_fresh_in_cache: the file was dropped and then read through once, so it is cached on the
//    folios a plain read leaves, as after a download or a copy.
// Counters are medians over the samples: the load and the window apart, the weights' huge pages
// right after the load, when the window starts (AnonHugePages and FilePmdMapped of the largest
// block the load mapped, which is the weights'; `weights_file_huge_mib` the part mapped from the
// file's huge folios), and the peak size. Pin it (taskset) and set no thread count: the
// window runs on 4 threads.

#include <benchmark/benchmark.h>

#include "whisper-compat/include/whisper.h"

#include "bench/common/new_mapping_huge_pages.h"
#include "bench/common/peak_rss.h"
#include "bench/common/random_whisper_model.h"
#include "bench/common/run_self.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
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

enum class Order {
  kFresh,
  kAfterASession,
  kAfterOtherWork,
  kAfterOtherWorkSmallPages,
  kFileDropped,
  kFileFreshInCache
};

const char* order_arg(Order order) {
  switch (order) {
    case Order::kFresh: return "fresh";
    case Order::kAfterASession: return "session";
    case Order::kAfterOtherWork: return "work";
    case Order::kAfterOtherWorkSmallPages: return "small";
    case Order::kFileDropped: return "dropped";
    case Order::kFileFreshInCache: return "cached";
  }
  return "";
}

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

// The model file out of the page cache (written back first, so that every page can go), then,
// with `read_back`, read through once; false when the file cannot be opened.
bool drop_from_cache(const std::string& path, bool read_back) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (read_back) {
    std::vector<char> chunk(std::size_t{1} << 20);
    while (::read(fd, chunk.data(), chunk.size()) > 0) {
    }
  }
  ::close(fd);
  return true;
}

struct Sample {
  double load_ms = 0;
  double window_ms = 0;
  double weights_mib = 0;
  double weights_huge_mib = 0;
  double weights_file_huge_mib = 0;
};

// One load and its window; false when either failed.
bool load_and_window(const char* path, const std::vector<float>& pcm, Sample& sample) {
  const std::set<unsigned long long> before = bench::mapping_starts();
  const Clock::time_point start = Clock::now();
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(path, params);
  if (ctx == nullptr) {
    return false;
  }
  sample.load_ms = ms_since(start);
  const bench::Mapping weights = bench::largest_new_block(before);
  sample.weights_mib = static_cast<double>(weights.end - weights.begin) / (1 << 20);
  sample.weights_huge_mib = static_cast<double>(weights.anon_huge_kib + weights.file_pmd_kib) / 1024.0;
  sample.weights_file_huge_mib = static_cast<double>(weights.file_pmd_kib) / 1024.0;
  whisper_full_params run = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  run.n_threads = kThreads;
  run.single_segment = true;
  run.max_tokens = 16;
  run.print_progress = false;
  run.print_realtime = false;
  const Clock::time_point window = Clock::now();
  const int status = whisper_full(ctx, run, pcm.data(), static_cast<int>(pcm.size()));
  sample.window_ms = ms_since(window);
  whisper_free(ctx);
  return status == 0;
}

// The child: "<load ms> <window ms> <weights MiB> <of them on huge pages> <peak MiB> <of them from
// the file's huge folios>" on standard output; status 1 when it failed.
int run_window(const char* path, const std::string& order) {
  if (order == order_arg(Order::kAfterOtherWorkSmallPages) && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    return 1;
  }
  whisper_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
  std::vector<float> pcm(30 * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (220.0 + 20.0 * t) * t));
  }
  Sample sample;
  if (order == order_arg(Order::kAfterASession) && !load_and_window(path, pcm, sample)) {
    return 1;
  }
  if (!load_and_window(path, pcm, sample)) {
    return 1;
  }
  std::printf("%f %f %f %f %f %f\n", sample.load_ms, sample.window_ms, sample.weights_mib, sample.weights_huge_mib,
              bench::peak_rss_mib(), sample.weights_file_huge_mib);
  return 0;
}

std::string run_self(const std::vector<std::string>& args) {
  return bench::run_self("load_after_other_work_bench", args);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

void BM_Load(benchmark::State& state, Order order) {
  if (model_path().empty() || run_self({kChildFlag, order_arg(Order::kFresh), model_path()}).empty()) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  const bool churn = order == Order::kAfterOtherWork || order == Order::kAfterOtherWorkSmallPages;
  std::vector<double> load, window, huge, file_huge, peak;
  double weights_mib = 0;
  for (auto _ : state) {
    if (churn && run_self({kChurnFlag}).empty()) {
      state.SkipWithError("the other work failed");
      return;
    }
    const bool drop = order == Order::kFileDropped || order == Order::kFileFreshInCache;
    if (drop && !drop_from_cache(model_path(), order == Order::kFileFreshInCache)) {
      state.SkipWithError("the model file could not be dropped from the cache");
      return;
    }
    const std::string text = run_self({kChildFlag, order_arg(order), model_path()});
    Sample s;
    double peak_mib = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %lf %lf %lf", &s.load_ms, &s.window_ms, &weights_mib,
                    &s.weights_huge_mib, &peak_mib, &s.weights_file_huge_mib) != 6) {
      state.SkipWithError("the load or the window failed in the child");
      return;
    }
    state.SetIterationTime((s.load_ms + s.window_ms) / 1000.0);
    load.push_back(s.load_ms);
    window.push_back(s.window_ms);
    huge.push_back(s.weights_huge_mib);
    file_huge.push_back(s.weights_file_huge_mib);
    peak.push_back(peak_mib);
  }
  state.counters["load_ms"] = median(load);
  state.counters["load_min_ms"] = *std::min_element(load.begin(), load.end());
  state.counters["load_max_ms"] = *std::max_element(load.begin(), load.end());
  state.counters["window_ms"] = median(window);
  state.counters["weights_mib"] = weights_mib;
  state.counters["weights_huge_mib"] = median(huge);
  state.counters["weights_huge_min_mib"] = *std::min_element(huge.begin(), huge.end());
  state.counters["weights_file_huge_mib"] = median(file_huge);
  state.counters["peak_rss_mib"] = median(peak);
}

BENCHMARK_CAPTURE(BM_Load, fresh, Order::kFresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK_CAPTURE(BM_Load, after_a_session, Order::kAfterASession)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_Load, after_other_work, Order::kAfterOtherWork)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_Load, after_other_work_small_pages, Order::kAfterOtherWorkSmallPages)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_Load, file_dropped, Order::kFileDropped)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);
BENCHMARK_CAPTURE(BM_Load, file_fresh_in_cache, Order::kFileFreshInCache)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kChurnFlag) == 0) {
    return run_churn();
  }
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) {
    return run_window(argv[3], argv[2]);
  }
  return bench::run_benchmarks_then_remove(argc, argv, bench_dir());
}
