// The sensevoice family on a model of the released small geometry (80 mels stacked 7 at a hop of
// 6, 50 + 20 SAN-M layers of width 512, 4 heads, memory kernel 11, 25055 tokens, F16 projections,
// random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the projections, memory blocks,
// feed-forward blocks, attention and CTC head, counted twice) is at least half of the
// matrix-product row with the same thread count. "ms_per_token" is the host collapse's time per
// kept token.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/sensevoice/sensevoice_model.h"
#include "testing/sensevoice_models/tiny_sensevoice.h"

#include <unistd.h>
#include <chrono>
#include <cmath>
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
      dir = std::filesystem::temp_directory_path() / ("sensevoice-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "sensevoice.gguf").string();
      const test_sensevoice::TinySenseVoice weights =
          test_sensevoice::make_tiny_sensevoice(test_sensevoice::full_sized_geometry());
      if (test_sensevoice::write_sensevoice(candidate, weights)) path = candidate;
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

// Multiply-adds of the encoder and head over t positions (the four queries included), twice.
double encoder_flops(const test_sensevoice::Geometry& g, double t) {
  const double d = g.d_model;
  const auto layer = [&](double d_in) {
    return 3.0 * d_in * d * t       // fused projection
           + d * d * t              // output projection
           + g.kernel_size * d * t  // memory block
           + 2.0 * d * g.d_ff * t   // feed-forward
           + 2.0 * t * t * d;       // scores and values
  };
  const double vocab = g.vocab_size;
  const double macs = layer(g.d_input()) + (g.n_blocks - 1 + g.tp_blocks) * layer(d) + d * vocab * t;
  return 2.0 * macs;
}

// Load and one 30 s transcription through the C interface.
void BM_SenseVoiceLoadAndTranscribe30s(benchmark::State& state) {
  if (model_path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  const std::vector<float> samples = audio();
  double load_s = 0.0, run_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    transcribe_model* raw = nullptr;
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &raw) != TRANSCRIBE_OK) {
      state.SkipWithError("load failed");
      break;
    }
    std::unique_ptr<transcribe_model, ModelFree> model(raw);
    const auto loaded = std::chrono::steady_clock::now();
    load_s += std::chrono::duration<double>(loaded - start).count();
    transcribe_session* session_raw = nullptr;
    if (transcribe_session_init(model.get(), nullptr, &session_raw) != TRANSCRIBE_OK) {
      state.SkipWithError("session failed");
      break;
    }
    std::unique_ptr<transcribe_session, SessionFree> session(session_raw);
    if (transcribe_run(session.get(), samples.data(), kSamples, nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      break;
    }
    run_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = 1000.0 * load_s / n;
  state.counters["transcribe_ms"] = 1000.0 * run_s / n;
}
BENCHMARK(BM_SenseVoiceLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Arguments: threads.
void BM_SenseVoiceEncoder30s(benchmark::State& state) {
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
  auto& s = dynamic_cast<transcribe::sensevoice::SenseVoiceSession&>(*raw);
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
    tokens += s.token_ids.size();
  }
  const test_sensevoice::Geometry g = test_sensevoice::full_sized_geometry();
  const double positions = static_cast<double>(s.features.size()) / g.d_input() + 4.0;
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] =
      benchmark::Counter(encoder_flops(g, positions) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frontend_ms"] = static_cast<double>(s.frontend_us) / 1000.0;
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
  state.counters["ms_per_token"] =
      tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / static_cast<double>(tokens) : 0.0;
}
BENCHMARK(BM_SenseVoiceEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [512, 2048] weight times 504 F32 positions.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 512, 2048, 504)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
