// Time of condition_audio on 30 s of 16 kHz audio, as the dictation path ran it on every take at
// the stop, next to the same call with the noise pass switched off, measured in the same run; and
// what is left at the stop when the take is conditioned while it records: AudioConditioner's
// finish() after 30 s pushed in 10 ms blocks.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/preprocess/condition_audio.h"
#include "core/preprocess/noise_switch.h"
#include "core/preprocess/speex_noise_suppressor.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace {

constexpr std::size_t kTakeSamples = 30 * 16000;

// Speech-like test audio: bursts of a voiced tone with harmonics, half a second on and half a
// second off, over a low hiss and some mains hum.
const std::vector<float>& take() {
  static const std::vector<float> samples = [] {
    std::mt19937 rng(42);
    std::normal_distribution<float> hiss(0.0f, 0.003f);
    std::vector<float> out(kTakeSamples);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      const bool voiced = (i / 8000) % 2 == 0;
      double voice = 0.0;
      if (voiced) {
        for (int h = 1; h <= 5; ++h) voice += std::sin(2.0 * std::numbers::pi * 140.0 * h * t) / h;
      }
      const double hum = 0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t);
      out[i] = static_cast<float>(0.05 * voice + hum) + hiss(rng);
    }
    return out;
  }();
  return samples;
}

void run(benchmark::State& state, const char* switch_value) {
  const hesk::core::SpeexNoiseSuppressorFactory suppressors;
  support::Env env = support::Env::hermetic();
  env.set(std::string(hesk::core::kNoiseSwitchVariable), switch_value);
  const auto clock = support::real_clock();
  const hesk::core::ConditionDeps deps{env, *clock, suppressors};
  std::vector<float> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    buffer = take();
    state.ResumeTiming();
    hesk::core::condition_audio(buffer, deps);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTakeSamples));
}

void ConditionStreamFinish(benchmark::State& state) {
  const hesk::core::SpeexNoiseSuppressorFactory suppressors;
  const support::Env env = support::Env::hermetic();
  const auto clock = support::real_clock();
  const hesk::core::ConditionDeps deps{env, *clock, suppressors};
  constexpr std::size_t kBlock = 160;
  for (auto _ : state) {
    state.PauseTiming();
    {
      hesk::core::AudioConditioner conditioner(deps);
      const std::vector<float>& samples = take();
      for (std::size_t at = 0; at < samples.size(); at += kBlock) {
        conditioner.push(std::span<const float>(samples).subspan(at, std::min(kBlock, samples.size() - at)));
      }
      state.ResumeTiming();
      auto out = conditioner.finish();
      benchmark::DoNotOptimize(out);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

void ConditionWithNoisePass(benchmark::State& state) { run(state, "on"); }
void ConditionWithoutNoisePass(benchmark::State& state) { run(state, "off"); }

BENCHMARK(ConditionWithNoisePass)->Unit(benchmark::kMillisecond);
BENCHMARK(ConditionWithoutNoisePass)->Unit(benchmark::kMillisecond);
BENCHMARK(ConditionStreamFinish)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;

  auto with_pass = times.find("ConditionWithNoisePass");
  auto without_pass = times.find("ConditionWithoutNoisePass");
  if (with_pass != times.end() && without_pass != times.end()) {
    std::printf("\ncondition_audio on 30 s of 16 kHz audio:\n");
    std::printf("  with the noise pass    : %8.2f ms  (%.1fx faster than real time)\n", with_pass->second,
                30000.0 / with_pass->second);
    std::printf("  without the noise pass : %8.2f ms\n", without_pass->second);
    std::printf("  the noise pass costs   : %8.2f ms\n", with_pass->second - without_pass->second);
  }
  if (auto streamed = times.find("ConditionStreamFinish/iterations:5"); streamed != times.end()) {
    std::printf("  left at the stop when conditioned while recording: %8.2f ms\n", streamed->second);
  }
  return 0;
}
