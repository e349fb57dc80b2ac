// The last lines of the backend log as the diagnostics view asks for them: 10,000 to 100,000
// lines of about a hundred bytes. The time must grow with the lines asked for, not with their
// square. Target: 100,000 lines (about 10 MB) under a second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/shell/logging/log_tail.h"

namespace {

std::filesystem::path log_with_lines(std::size_t count) {
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("log-tail-bench-" + std::to_string(count));
  std::ofstream out(file, std::ios::binary);
  for (std::size_t i = 0; i < count; ++i) {
    out << "2026-01-01T00:00:00.000000Z  INFO hesk_backend: request " << i << " answered in 12 ms from the cache\n";
  }
  return file;
}

void BM_ReadLastLines(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path file = log_with_lines(lines);
  for (auto _ : state) {
    auto text = hesk::shell::read_last_lines(file, lines);
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(state.range(0));
  std::filesystem::remove(file);
}
BENCHMARK(BM_ReadLastLines)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
