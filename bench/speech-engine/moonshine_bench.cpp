// The moonshine family on a model of full-sized geometry (width 416, 8 + 8 layers, stem kernels
// 127, 7, 3 with strides 64, 3, 2, 32768 ids, F16 weights, random values) over 30 s of audio.
//
// Targets:
// - load: BM_MoonshineLoad (the C entry, file to usable model) takes at most 1.5 times
//   BM_PlainFileRead (the same file read into memory) in the same run;
// - encoder: its achieved GFLOP/s (multiply-adds of the stem, projections, attention and
//   feed-forward, counted twice) is at least half of BM_LargeMatMulF16 with the same thread count.
// "ms_per_token" is the decoder's time per step (one per emitted token) on the same utterance;
// BM_MoonshineTranscribe30s is the whole road through the C interface.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/moonshine/moonshine_model.h"
#include "testing/moonshine_models/tiny_moonshine.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using engine_bench::f16_matmul_rate;
using engine_bench::plain_file_read;

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
using SessionPtr = std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)>;

constexpr std::int32_t kSamples = 30 * 16000;

// A model file written once per process into a folder of its own, removed at exit; its path is
// empty when it could not be written.
struct ModelFile {
  std::filesystem::path dir;
  std::string path;
  ModelFile(const std::string& name, const test_moonshine::TinyMoonshine& weights) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "moonshine.gguf").string();
    if (!test_moonshine::write_moonshine(path, weights)) path.clear();
  }
  ~ModelFile() { std::filesystem::remove_all(dir); }
};

const std::string& model_path() {
  static const ModelFile file("moonshine-bench",
                              test_moonshine::make_tiny_moonshine(test_moonshine::full_sized_geometry()));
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

double encoder_flops(const test_moonshine::Geometry& g, double samples) {
  const double d = g.d_model, c1 = g.stem_middle, f = g.enc_ffn;
  const double l1 = std::floor((samples - g.kernels[0]) / g.strides[0]) + 1;
  const double l2 = std::floor((l1 - g.kernels[1]) / g.strides[1]) + 1;
  const double t = std::floor((l2 - g.kernels[2]) / g.strides[2]) + 1;
  double macs = l1 * d * g.kernels[0] + l2 * c1 * d * g.kernels[1] + t * d * c1 * g.kernels[2];
  macs += g.enc_layers * (4.0 * d * d * t + 2.0 * t * t * d + 2.0 * d * f * t);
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

SessionPtr open(transcribe_model* model, int threads) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &params, &raw) != TRANSCRIBE_OK) raw = nullptr;
  return SessionPtr(raw, &transcribe_session_free);
}

bool finished(transcribe_status status) { return status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED; }

BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_MoonshineLoad(benchmark::State& state) {
  if (model_path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  for (auto _ : state) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &model) != TRANSCRIBE_OK) {
      state.SkipWithError("load failed");
      break;
    }
    transcribe_model_free(model);
  }
}
BENCHMARK(BM_MoonshineLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arguments: threads. Load, session and one 30 s run, all through the C interface.
void BM_MoonshineTranscribe30s(benchmark::State& state) {
  if (model_path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  const std::vector<float> samples = audio();
  for (auto _ : state) {
    transcribe_model* model = nullptr;
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &model) != TRANSCRIBE_OK) {
      state.SkipWithError("load failed");
      break;
    }
    std::unique_ptr<transcribe_model, ModelFree> owned(model);
    SessionPtr session = open(model, static_cast<int>(state.range(0)));
    if (!session || !finished(transcribe_run(session.get(), samples.data(), kSamples, nullptr))) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(transcribe_result_text(session.get()));
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_MoonshineTranscribe30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Arguments: threads.
void BM_MoonshineEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  SessionPtr session = open(model, static_cast<int>(state.range(0)));
  if (!session) {
    state.SkipWithError("session could not be opened");
    return;
  }
  const std::vector<float> samples = audio();
  std::int64_t decode_us = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    if (!finished(transcribe_run(session.get(), samples.data(), kSamples, nullptr))) {
      state.SkipWithError("run failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(session->encode_us) * 1e-6);
    decode_us += session->decode_us;
    // One decoder step per emitted token, the end token included.
    tokens +=
        static_cast<std::size_t>(dynamic_cast<transcribe::moonshine::MoonshineSession&>(*session).kv_cache.n_past);
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] = benchmark::Counter(encoder_flops(test_moonshine::full_sized_geometry(), kSamples) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms_per_token"] = tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0;
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MoonshineEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The tiny test model (width 16, 2 heads of 8, strides 3, 2, 2: 13,333 encoder frames a
// minute) over 120 s of audio in one run: the encoder's attention over 160,000 frames dominates,
// so the row shows whether every thread of the session takes its share of it.
const std::string& tiny_model_path() {
  static const ModelFile file("moonshine-tiny-bench", [] {
    test_moonshine::Geometry g;
    g.max_positions = 8;  // a few decoder steps: the row times the encoder
    return test_moonshine::make_tiny_moonshine(g);
  }());
  return file.path;
}

// Arguments: threads.
void BM_MoonshineTiny120s(benchmark::State& state) {
  transcribe_model* model = nullptr;
  if (tiny_model_path().empty() ||
      transcribe_model_load_file(tiny_model_path().c_str(), nullptr, &model) != TRANSCRIBE_OK) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  std::unique_ptr<transcribe_model, ModelFree> owned(model);
  SessionPtr session = open(model, static_cast<int>(state.range(0)));
  if (!session) {
    state.SkipWithError("session could not be opened");
    return;
  }
  constexpr std::int32_t kLong = 120 * 16000;
  std::vector<float> samples;
  while (samples.size() < static_cast<std::size_t>(kLong)) {
    const std::vector<float> part = audio();
    samples.insert(samples.end(), part.begin(), part.end());
  }
  for (auto _ : state) {
    if (!finished(transcribe_run(session.get(), samples.data(), kLong, nullptr))) {
      state.SkipWithError("run failed");
      break;
    }
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["encode_ms"] = static_cast<double>(session->encode_us) / 1000.0;
}
BENCHMARK(BM_MoonshineTiny120s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [416, 1664] weight times 1248 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 416, 1664, 1248)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
