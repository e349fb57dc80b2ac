#pragma once
// Runs the registered benchmarks with the console output as usual and keeps each one's real time
// per iteration (in the unit it was registered with), so a benchmark's main can print its figures
// side by side with their comparison and target.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Times = std::map<std::string, double>;

class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  const Times& times() const { return times_; }

 private:
  Times times_;
};

// None when the command line held arguments the library does not know (it has said which).
inline std::optional<Times> run_timed_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return std::nullopt;
  TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.times();
}

}  // namespace bench
