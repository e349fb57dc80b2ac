#pragma once
// The folder a bench writes its files into, one per process, and the bench's main that removes
// it once every benchmark has run.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace bench {

// In the temporary folder, named for the bench and the process, so benches run side by side never
// share one.
inline std::filesystem::path process_bench_dir(std::string_view bench) {
  return std::filesystem::temp_directory_path() / (std::string(bench) + "-" + std::to_string(getpid()));
}

// Runs the benchmarks the arguments select, then removes `scratch`; 1 for an argument it does not
// know.
inline int run_benchmarks_then_remove(int argc, char** argv, const std::filesystem::path& scratch) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}

}  // namespace bench
