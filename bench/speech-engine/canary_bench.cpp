// The canary family on a full-sized model (128 mels, a 24-block 1024-wide encoder, a 4-block
// 1024-wide decoder, 16384 tokens, F16 weights, random values) over 30 s of audio. The file is
// written once into a temporary folder and stays in the page cache for every figure.
//
// Targets:
//   - BM_CanaryLoad (transcribe_model_load_file on the CPU) takes at most 1.5 times
//     BM_CanaryPlainRead (the same file read into memory);
//   - BM_CanaryEncoder30s reaches at least half the GFLOP/s of BM_CanaryMatMulF16 at the same
//     thread count (multiply-adds of the subsampling, projections, feed-forward, convolution
//     modules and attention, counted twice); "ms_per_token" is the decoder's time per token.
// BM_CanaryTranscribe30s is the whole C road: load excluded, one transcribe_run per iteration.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/canary/canary_model.h"
#include "testing/canary_models/tiny_canary.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using engine_bench::f16_matmul_rate;
using engine_bench::plain_file_read;

constexpr std::int32_t kSamples = 30 * 16000;
// The nine rows of the default prompt and 64 decoded tokens: enough for a per-token figure
// without decoding the whole generation cap of a random model.
constexpr std::int32_t kPromptRows = 9;
constexpr std::int32_t kBenchContext = kPromptRows + 64;

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
struct SessionFree {
  void operator()(transcribe_session* session) const noexcept { transcribe_session_free(session); }
};

const std::string& model_path() {
  static const std::string path = [] {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("canary-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "canary.gguf").string();
    const test_canary::TinyCanary weights = test_canary::make_tiny_canary(test_canary::full_sized_geometry());
    return test_canary::write_canary(file, weights) ? file : std::string();
  }();
  return path;
}

void remove_model_file() {
  if (!model_path().empty()) std::filesystem::remove_all(std::filesystem::path(model_path()).parent_path());
}

transcribe_model* full_model() {
  static std::unique_ptr<transcribe_model, ModelFree> model = [] {
    transcribe_model* loaded = nullptr;
    if (!model_path().empty()) transcribe_model_load_file(model_path().c_str(), nullptr, &loaded);
    return std::unique_ptr<transcribe_model, ModelFree>(loaded);
  }();
  return model.get();
}

std::unique_ptr<transcribe_session, SessionFree> open(std::int32_t threads) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = threads;
  params.n_ctx = kBenchContext;
  transcribe_session* raw = nullptr;
  if (full_model() == nullptr || transcribe_session_init(full_model(), &params, &raw) != TRANSCRIBE_OK) return {};
  return std::unique_ptr<transcribe_session, SessionFree>(raw);
}

std::vector<float> audio() {
  std::vector<float> samples(kSamples);
  const std::vector<float> noise = test_whisper::random_values(samples.size(), 11, 0.05f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    samples[i] =
        static_cast<float>(0.2 * std::sin(2 * M_PI * 330.0 * t) + 0.1 * std::sin(2 * M_PI * 1250.0 * t)) + noise[i];
  }
  return samples;
}

double encoder_flops(const test_canary::Geometry& g, double mel_frames) {
  auto halve = [](double x) { return std::floor((x - 1) / 2) + 1; };
  const double c = g.channels;
  const double d = g.enc_d_model;
  double f = halve(g.n_mels);
  double t = halve(mel_frames);
  double macs = 9.0 * c * f * t;
  for (int stage = 0; stage < 2; ++stage) {
    f = halve(f);
    t = halve(t);
    macs += (9.0 * c + c * c) * f * t;
  }
  macs += c * f * d * t;
  const double positions = 2 * t - 1;
  const double block = 4.0 * d * g.enc_d_ff * t               // the two feed-forward halves
                       + 4.0 * d * d * t + d * d * positions  // q, k, v, out and the positional projection
                       + 3.0 * t * t * d                      // content scores, position scores, values
                       + 3.0 * d * d * t + g.conv_kernel * d * t;
  macs += g.enc_layers * block + (g.projection ? d * g.dec_d_model * t : 0.0);  // blocks, projection
  return 2.0 * macs;
}

BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_CanaryLoad(benchmark::State& state) {
  if (model_path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  for (auto _ : state) {
    transcribe_model* loaded = nullptr;
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &loaded) != TRANSCRIBE_OK) {
      state.SkipWithError("load failed");
      break;
    }
    state.PauseTiming();
    transcribe_model_free(loaded);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CanaryLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arguments: threads.
void BM_CanaryTranscribe30s(benchmark::State& state) {
  auto session = open(static_cast<std::int32_t>(state.range(0)));
  if (!session) {
    state.SkipWithError("model or session could not be opened");
    return;
  }
  const std::vector<float> samples = audio();
  for (auto _ : state) {
    const transcribe_status status = transcribe_run(session.get(), samples.data(), kSamples, nullptr);
    if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CanaryTranscribe30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Arguments: threads. Iteration time is the encoder's own compute time.
void BM_CanaryEncoder30s(benchmark::State& state) {
  auto session = open(static_cast<std::int32_t>(state.range(0)));
  if (!session) {
    state.SkipWithError("model or session could not be opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::canary::CanarySession&>(*session);
  const std::vector<float> samples = audio();
  std::int64_t decode_us = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    const transcribe_status status = transcribe_run(session.get(), samples.data(), kSamples, nullptr);
    if (status != TRANSCRIBE_OK && status != TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(s.encode_us) * 1e-6);
    decode_us += s.decode_us;
    tokens += static_cast<std::size_t>(s.kv_cache.n_past - kPromptRows + 1);
  }
  const double mel_frames = static_cast<double>(s.mel.size()) / 128.0;
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] = benchmark::Counter(encoder_flops(test_canary::full_sized_geometry(), mel_frames) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms_per_token"] = tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0;
}
BENCHMARK(BM_CanaryEncoder30s)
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_model_file();
  return 0;
}
