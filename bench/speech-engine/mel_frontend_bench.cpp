// Log-mel front end on 30 s of 16 kHz audio (one whisper window), at 80 and 128 bands, on one
// thread and with the default thread count (target: under 10 ms with the default). The
// comparison in the same run is a plain direct-DFT front end on 1 s of the same audio. The
// "x_realtime" counter (seconds of audio per second of wall time) puts all rows on one scale.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "speech-engine/core/features/log_mel_features.h"
#include "speech-engine/core/features/mel_filterbank.h"

namespace {

constexpr std::size_t kSampleRate = 16000;
constexpr std::size_t kThirtySeconds = 30 * kSampleRate;

std::vector<float> audio(std::size_t n) {
  std::mt19937 random(42);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> samples(n);
  for (std::size_t t = 0; t < n; ++t) {
    samples[t] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * static_cast<float>(t) / kSampleRate) +
                 noise(random);
  }
  return samples;
}

transcribe::MelFrontendConfig whisper_config(int mels) {
  transcribe::MelFrontendConfig c;
  c.num_mels = mels;
  c.n_fft = 400;
  c.win_length = 400;
  c.hop_length = 160;
  c.pre_emphasis = 0.0f;
  c.window = "hann_periodic";
  c.normalize = "per_utterance";
  return c;
}

void report_speed(benchmark::State& state, std::size_t samples) {
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(samples) / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: mel bands, thread count (0 = default), n_fft.
void BM_MelFrontend30s(benchmark::State& state) {
  auto config = whisper_config(static_cast<int>(state.range(0)));
  config.n_fft = static_cast<int>(state.range(2));
  const transcribe::MelFrontend frontend(config);
  const std::vector<float> samples = audio(kThirtySeconds);
  std::vector<float> out;
  std::int32_t mels = 0;
  std::int32_t frames = 0;
  for (auto _ : state) {
    const int status =
        frontend.compute(samples.data(), samples.size(), out, mels, frames, static_cast<std::int32_t>(state.range(1)));
    if (status != 0) state.SkipWithError("compute failed");
    benchmark::DoNotOptimize(out.data());
  }
  report_speed(state, samples.size());
}
BENCHMARK(BM_MelFrontend30s)
    ->ArgNames({"mels", "threads", "n_fft"})
    ->Args({80, 1, 400})
    ->Args({80, 0, 400})
    ->Args({128, 1, 400})
    ->Args({128, 0, 400})
    ->Args({128, 1, 512})
    ->Args({128, 0, 512})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The straightforward front end: direct DFT per frame, dense filterbank, log10 scaling.
void BM_DirectDftFrontend1s(benchmark::State& state) {
  const int mels = static_cast<int>(state.range(0));
  const int n_fft = 400;
  const int hop = 160;
  const int n_freq = n_fft / 2 + 1;
  const std::vector<float> samples = audio(kSampleRate);
  std::vector<float> bank;
  transcribe::transcribe_mel_filterbank(16000, n_fft, mels, 0.0, 8000.0, bank);
  std::vector<double> window(n_fft);
  for (int i = 0; i < n_fft; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n_fft);
  const int pad = n_fft / 2;
  const int n = static_cast<int>(samples.size());
  std::vector<double> padded;
  for (int j = 0; j < pad; ++j) padded.push_back(samples[pad - j]);
  padded.insert(padded.end(), samples.begin(), samples.end());
  for (int k = 0; k < pad; ++k) padded.push_back(samples[n - 2 - k]);
  const int frames = n / hop + 1;
  std::vector<double> out(static_cast<std::size_t>(mels) * frames);
  std::vector<double> frame(n_fft);
  std::vector<double> power(n_freq);
  for (auto _ : state) {
    for (int i = 0; i < frames; ++i) {
      for (int k = 0; k < n_fft; ++k) frame[k] = padded[i * hop + k] * window[k];
      for (int k = 0; k < n_freq; ++k) {
        double re = 0.0;
        double im = 0.0;
        for (int t = 0; t < n_fft; ++t) {
          const double angle = 2.0 * std::numbers::pi * ((k * t) % n_fft) / n_fft;
          re += frame[t] * std::cos(angle);
          im -= frame[t] * std::sin(angle);
        }
        power[k] = re * re + im * im;
      }
      for (int j = 0; j < mels; ++j) {
        double s = 0.0;
        for (int k = 0; k < n_freq; ++k) s += bank[static_cast<std::size_t>(j) * n_freq + k] * power[k];
        out[static_cast<std::size_t>(j) * frames + i] = std::log10(std::max(s, 1e-10));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  report_speed(state, samples.size());
}
BENCHMARK(BM_DirectDftFrontend1s)->ArgNames({"mels"})->Arg(80)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
