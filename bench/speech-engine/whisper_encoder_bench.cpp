// The whisper encoder pass of a base-sized model (d_model 512, 8 heads, 6 layers, 80 mel bands,
// F16 weights, random values) on a full 30 s window (3000 frames) and on the 768-frame short
// window, with 1, 4 and all threads; the tiny-sized model with F16 weights on the full window at
// 1 and 4 threads; then the full window of the quantised models (tiny Q8_0, base Q8_0 and Q4_K;
// tiny's 384 is no whole number of Q4_K super-blocks) at 1 and 4 threads. The model file is
// written into a temporary folder first and loaded through the C entry. The "GFLOPS" counter
// (multiply-adds of convolutions, projections, feed-forward and attention, counted twice) puts
// every row on the scale of the machine's arithmetic rate, the comparison this pass is judged by.

#include <benchmark/benchmark.h>

#include "speech-engine/families/whisper/whisper_encoder_pass.h"
#include "testing/whisper_models/gguf_writer.h"

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};

using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

// Written and loaded on first use; the file is removed as soon as it is loaded.
ModelPtr load_model(const test_whisper::Geometry& geometry, const char* name) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("whisper-encoder-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / (std::string(name) + ".gguf")).string();
  const test_whisper::TinyWhisper weights = test_whisper::make_tiny_whisper(geometry);
  transcribe_model* loaded = nullptr;
  if (test_whisper::write_gguf(path, test_whisper::whisper_gguf_keys(weights, name), weights.tensors)) {
    transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  }
  std::filesystem::remove_all(dir);
  return ModelPtr(loaded);
}

transcribe_model* base_model() {
  static ModelPtr model = load_model(test_whisper::base_sized_geometry(), "whisper-base");
  return model.get();
}

double encoder_flops(const test_whisper::Geometry& g, double frames) {
  const double d = g.d_model;
  const double t = frames / 2;
  double macs = 3.0 * g.n_mels * d * frames + 3.0 * d * d * t;
  macs += g.enc_layers * (4.0 * d * d * t + 8.0 * d * d * t + 2.0 * t * t * d);
  return 2.0 * macs;
}

void run_encoder_rows(benchmark::State& state, transcribe_model* model, const test_whisper::Geometry& geometry,
                      std::int32_t frames, std::int32_t threads);

// Arguments: mel frames, threads (0 = all processors).
void BM_WhisperEncoderBase(benchmark::State& state) {
  run_encoder_rows(state, base_model(), test_whisper::base_sized_geometry(), static_cast<std::int32_t>(state.range(0)),
                   static_cast<std::int32_t>(state.range(1)));
}

void run_encoder_rows(benchmark::State& state, transcribe_model* model, const test_whisper::Geometry& geometry,
                      std::int32_t frames, std::int32_t threads) {
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  if (threads == 0) threads = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model, &params, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session could not be opened");
    return;
  }
  std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)> session(raw, &transcribe_session_free);
  auto& whisper_session = dynamic_cast<transcribe::whisper::WhisperSession&>(*raw);
  const auto& whisper_model = dynamic_cast<const transcribe::whisper::WhisperModel&>(*model);
  const std::vector<float> mel = test_whisper::random_values(static_cast<std::size_t>(frames) * 80, 17, 1.0f);
  std::int32_t n_enc = 0;
  // The first pass creates the scheduler and the encoder output; it is not timed.
  transcribe::whisper::run_encoder(whisper_session, whisper_model, mel.data(), 80, frames, false, n_enc);
  for (auto _ : state) {
    if (transcribe::whisper::run_encoder(whisper_session, whisper_model, mel.data(), 80, frames, false, n_enc) !=
        TRANSCRIBE_OK) {
      state.SkipWithError("encoder pass failed");
      break;
    }
  }
  state.counters["threads"] = threads;
  state.counters["GFLOPS"] =
      benchmark::Counter(encoder_flops(geometry, frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WhisperEncoderBase)
    ->ArgNames({"frames", "threads"})
    ->Args({3000, 1})
    ->Args({3000, 4})
    ->Args({3000, 0})
    ->Args({768, 1})
    ->Args({768, 4})
    ->Args({768, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The tiny-sized model with F16 weights on the full window, the comparison for its Q8_0 form below.
// Argument: threads.
void BM_WhisperEncoderTiny(benchmark::State& state) {
  static ModelPtr model = load_model(test_whisper::tiny_sized_geometry(GGML_TYPE_F16), "whisper-tiny-f16");
  run_encoder_rows(state, model.get(), test_whisper::tiny_sized_geometry(GGML_TYPE_F16), 3000,
                   static_cast<std::int32_t>(state.range(0)));
}
BENCHMARK(BM_WhisperEncoderTiny)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Arguments: model (0 tiny Q8_0, 1 base Q8_0, 2 base Q4_K), threads; the full 3000-frame window.
void BM_WhisperEncoderQuantised(benchmark::State& state) {
  struct Model {
    const char* name;
    test_whisper::Geometry geometry;
  };
  static const Model kModels[] = {
      {"whisper-tiny-q8_0", test_whisper::tiny_sized_geometry(GGML_TYPE_Q8_0)},
      {"whisper-base-q8_0", test_whisper::base_sized_geometry(GGML_TYPE_Q8_0)},
      {"whisper-base-q4_k", test_whisper::base_sized_geometry(GGML_TYPE_Q4_K)},
  };
  static std::map<std::int64_t, ModelPtr> loaded;
  const std::int64_t which = state.range(0);
  const Model& m = kModels[which];
  ModelPtr& model = loaded[which];
  if (model == nullptr) model = load_model(m.geometry, m.name);
  run_encoder_rows(state, model.get(), m.geometry, 3000, static_cast<std::int32_t>(state.range(1)));
}
BENCHMARK(BM_WhisperEncoderQuantised)
    ->ArgNames({"model", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
