// The qwen3_asr family on a model of the 0.6B geometry (128 mels, an 18-layer encoder of width
// 896, a 28-layer decoder of width 1024, 151936 tokens, F16 weights, random values) over 30 s of
// audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the convolution stack, the projections,
// feed-forward and attention, counted twice) is at least half of the matrix-product row with the
// same thread count. "ms_per_token" is the decoder's time per generated token.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/qwen3_asr/qwen3_asr_model.h"
#include "testing/qwen3_asr_models/tiny_qwen3_asr.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using engine_bench::f16_matmul_rate;
using engine_bench::plain_file_read;

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
struct SessionFree {
  void operator()(transcribe_session* session) const noexcept { transcribe_session_free(session); }
};

constexpr std::int32_t kSamples = 30 * 16000;

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("qwen3-asr-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "qwen3-asr.gguf").string();
      const test_qwen3_asr::TinyQwen3Asr weights =
          test_qwen3_asr::make_tiny_qwen3_asr(test_qwen3_asr::full_sized_geometry());
      if (test_qwen3_asr::write_qwen3_asr(candidate, weights)) path = candidate;
    }
    ~File() { std::filesystem::remove_all(dir); }
  } file;
  return file.path;
}

transcribe_model* full_model() {
  static std::unique_ptr<transcribe_model, ModelFree> model = [] {
    transcribe_model* loaded = nullptr;
    if (!model_path().empty()) transcribe_model_load_file(model_path().c_str(), nullptr, &loaded);
    return std::unique_ptr<transcribe_model, ModelFree>(loaded);
  }();
  return model.get();
}

std::vector<float> audio() {
  std::vector<float> samples(kSamples);
  const std::vector<float> noise = test_whisper::random_values(samples.size(), 7, 0.05f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + noise[i];
  }
  return samples;
}

std::int32_t c3(std::int32_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

double encoder_flops(const test_qwen3_asr::Geometry& g, std::int32_t mel_frames) {
  const double c = g.channels;
  const double d = g.d_model;
  const std::int32_t cf = 2 * g.n_window;
  const double chunks = (mel_frames + cf - 1) / cf;
  double w = cf;
  double f = g.n_mels;
  double macs = 0.0;
  for (int stage = 0; stage < 3; ++stage) {
    w = std::floor((w + 1) / 2);
    f = std::floor((f + 1) / 2);
    macs += chunks * 9.0 * (stage == 0 ? 1.0 : c) * c * w * f;
  }
  const double t = chunks * c3(cf);
  macs += c * c3(g.n_mels) * d * t;
  macs += g.enc_layers * (4.0 * d * d * t + 2.0 * d * g.ffn_dim * t + 2.0 * t * t * d);
  macs += d * d * t + d * g.hidden * t;
  return 2.0 * macs;
}

// Load and one 30 s transcription through the C interface.
void BM_Qwen3AsrLoadAndTranscribe30s(benchmark::State& state) {
  if (model_path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  const std::vector<float> samples = audio();
  double load_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    transcribe_model* raw = nullptr;
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &raw) != TRANSCRIBE_OK) {
      state.SkipWithError("load failed");
      break;
    }
    std::unique_ptr<transcribe_model, ModelFree> model(raw);
    load_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transcribe_session* session_raw = nullptr;
    if (transcribe_session_init(model.get(), nullptr, &session_raw) != TRANSCRIBE_OK) {
      state.SkipWithError("session failed");
      break;
    }
    std::unique_ptr<transcribe_session, SessionFree> session(session_raw);
    transcribe_run(session.get(), samples.data(), kSamples, nullptr);
  }
  state.counters["load_ms"] = 1000.0 * load_s / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Qwen3AsrLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Arguments: threads.
void BM_Qwen3AsrEncoder30s(benchmark::State& state) {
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
  std::unique_ptr<transcribe_session, SessionFree> session(raw);
  auto& s = dynamic_cast<transcribe::qwen3_asr::QwenAsrSession&>(*raw);
  const std::vector<float> samples = audio();
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  std::int64_t decode_us = 0;
  for (auto _ : state) {
    const transcribe_status status = s.run(samples.data(), kSamples, run_params);
    if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(s.encode_us) * 1e-6);
    decode_us += s.decode_us;
  }
  const auto mel_frames = static_cast<std::int32_t>(s.mel.size() / 128);
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] = benchmark::Counter(encoder_flops(test_qwen3_asr::full_sized_geometry(), mel_frames) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  // Random weights never reach the end token: every run generates the full budget.
  state.counters["ms_per_token"] =
      static_cast<double>(decode_us) / 1000.0 / 256.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Qwen3AsrEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [896, 3584] weight times 390 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 896, 3584, 390)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
