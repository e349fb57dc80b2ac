// The text work of one edit-watch tick on a 100 KB field holding a 2 KB pasted span: the
// comparison with the previous read, match_owned_span (the anchor checks and the observation it
// records, two copies of the field) and the ring's upkeep. A copy of the field is measured beside
// it. Target: under 1 ms.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdio>
#include <string>

#include "desktop/vocabulary/edit_matching.h"

namespace {

using namespace hesk;

constexpr std::size_t kFieldBytes = 100 * 1024;
constexpr std::size_t kSpanBytes = 2 * 1024;

std::string filler(std::size_t bytes, char seed) {
  std::string out;
  while (out.size() < bytes) {
    out += "l\xC3\xA9gende ";
    out += static_cast<char>('a' + (seed++ % 26));
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

struct Setup {
  Setup() {
    const std::string before = filler((kFieldBytes - kSpanBytes) / 2, 'a');
    const std::string after = filler((kFieldBytes - kSpanBytes) / 2, 'n');
    const std::string span = filler(kSpanBytes, 'k');
    baseline.before_text = before + after;
    baseline.field_text = before + span + after;
    baseline.owned_span = vocabulary::find_output_span(baseline.before_text, baseline.field_text, span);
    // Two edited states that alternate, so every tick sees a change and records it.
    edited[0] = before + span + "x" + after;
    edited[1] = before + span + "y" + after;
  }
  vocabulary::EditWatchBaseline baseline;
  std::string edited[2];
};

Setup& setup() {
  static Setup* instance = new Setup;
  return *instance;
}

void WatchTick(benchmark::State& state) {
  Setup& s = setup();
  vocabulary::ObservationLog log;
  std::string latest = s.baseline.field_text;
  std::uint64_t tick = 0;
  for (auto _ : state) {
    const std::string& value = s.edited[tick % 2];
    if (value != latest) {
      auto recorded = vocabulary::match_owned_span(log, s.baseline, s.baseline.field_text, value, tick);
      benchmark::DoNotOptimize(recorded);
      latest = value;
    }
    ++tick;
  }
}

void FieldCopy(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    std::string copy = s.edited[0];
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(WatchTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(FieldCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;
  auto tick = times.find("WatchTick");
  auto copy = times.find("FieldCopy");
  if (tick != times.end() && copy != times.end()) {
    std::printf("\nedit-watch tick on a 100 KB field with a 2 KB span:\n");
    std::printf("  change test + span match + observation : %8.2f us  (target: under 1000 us) %s\n", tick->second,
                tick->second < 1000.0 ? "OK" : "OVER TARGET");
    std::printf("  one copy of the field                  : %8.2f us\n", copy->second);
  }
  return 0;
}
