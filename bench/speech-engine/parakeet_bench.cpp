// The parakeet encoder and TDT decoder on a model of the 0.6B TDT geometry (128 mels, width 1024,
// 24 blocks, F16 weights, random values) over 30 s of audio, with 1 and 4 threads, next to the
// runtime's rate on a large F16 matrix product measured in the same run.
//
// Target: the encoder's achieved GFLOP/s (multiply-adds of the subsampling, the projections,
// feed-forward, convolution modules and attention, counted twice) is at least half of the
// matrix-product row with the same thread count. "ms_per_token" is the decoder's time per
// emitted token on the same utterance.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/parakeet/parakeet_model.h"
#include "testing/parakeet_models/tiny_parakeet.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using engine_bench::f16_matmul_rate;

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};

constexpr std::int32_t kSamples = 30 * 16000;

transcribe_model* full_model() {
  static std::unique_ptr<transcribe_model, ModelFree> model = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("parakeet-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "parakeet-tdt.gguf").string();
    transcribe_model* loaded = nullptr;
    {
      const test_parakeet::TinyParakeet weights =
          test_parakeet::make_tiny_parakeet(test_parakeet::full_sized_geometry());
      if (test_parakeet::write_parakeet(path, weights)) {
        transcribe_model_load_file(path.c_str(), nullptr, &loaded);
      }
    }
    std::filesystem::remove_all(dir);
    return std::unique_ptr<transcribe_model, ModelFree>(loaded);
  }();
  return model.get();
}

double encoder_flops(const test_parakeet::Geometry& g, double mel_frames) {
  const double c = g.channels;
  const double d = g.d_model;
  double f = g.n_mels;
  double t = mel_frames;
  auto half = [](double x) { return std::floor((x - 1) / 2) + 1; };
  f = half(f);
  t = half(t);
  double macs = 9.0 * c * f * t;  // 3x3 over one input channel
  for (int stage = 0; stage < 2; ++stage) {
    f = half(f);
    t = half(t);
    macs += 9.0 * c * f * t + c * c * f * t;  // depthwise, then pointwise
  }
  macs += c * f * d * t;  // the projection to the model width
  const double p = 2 * t - 1;
  const double per_block = 2.0 * 2.0 * d * g.d_ff * t                  // two feed-forward halves
                           + 4.0 * d * d * t + d * d * p               // q, k, v, out; positional projection
                           + 2.0 * t * t * d + t * t * d               // content and position scores, values
                           + 3.0 * d * d * t + g.conv_kernel * d * t;  // convolution module
  macs += g.n_layers * per_block;
  return 2.0 * macs;
}

std::vector<float> audio() {
  std::vector<float> samples(kSamples);
  const std::vector<float> noise = test_whisper::random_values(samples.size(), 7, 0.05f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + noise[i];
  }
  return samples;
}

// Arguments: threads.
void BM_ParakeetEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = static_cast<std::int32_t>(state.range(0));
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &params, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session could not be opened");
    return;
  }
  std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)> session(raw, &transcribe_session_free);
  auto& s = dynamic_cast<transcribe::parakeet::ParakeetSession&>(*raw);
  const std::vector<float> samples = audio();
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  std::int64_t decode_us = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    if (s.run(samples.data(), kSamples, run_params) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(s.encode_us) * 1e-6);
    decode_us += s.decode_us;
    tokens += s.emitted.size();
  }
  const double mel_frames = static_cast<double>(s.mel.size()) / 128.0;
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] = benchmark::Counter(encoder_flops(test_parakeet::full_sized_geometry(), mel_frames) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms_per_token"] = tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0;
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ParakeetEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The encoder's feed-forward shape over 30 s: an F16 [1024, 4096] weight times 375 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 1024, 4096, 375)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
