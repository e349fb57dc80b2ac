// The crash-recovery drain's conversion of captured audio: one second of 48 kHz mono floats to
// the tap's 16 kHz 16-bit little-endian bytes, which runs for every chunk while a take records.
// The resampling alone is measured beside it. Target: under 1 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/common/timed_runs.h"
#include "desktop/shell/recovery/dictation_recovery.h"
#include "recorder/resample.h"

namespace {

std::vector<float> one_second_at_48k() {
  std::vector<float> samples(48000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] =
        0.8f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 220.0 * static_cast<double>(i) / 48000.0));
  }
  return samples;
}

void BM_DrainConversion(benchmark::State& state) {
  const auto samples = one_second_at_48k();
  for (auto _ : state) {
    auto bytes = hesk::shell::capture_chunk_to_pcm16(samples, 48000);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_DrainConversion)->Unit(benchmark::kMicrosecond);

void BM_ResampleOnly(benchmark::State& state) {
  const auto samples = one_second_at_48k();
  for (auto _ : state) {
    auto resampled = hesk::recorder::resample_capture_to_16k(samples, 48000);
    benchmark::DoNotOptimize(resampled->data());
  }
}
BENCHMARK(BM_ResampleOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto ours = times.find("BM_DrainConversion");
  auto resample = times.find("BM_ResampleOnly");
  if (ours != times.end() && resample != times.end()) {
    std::printf("\none second of 48 kHz capture to tap bytes:\n");
    std::printf("  conversion           : %8.2f us  (target: under 1000 us) %s\n", ours->second,
                ours->second < 1000.0 ? "OK" : "OVER TARGET");
    std::printf("  resampling alone     : %8.2f us\n", resample->second);
  }
  return 0;
}
