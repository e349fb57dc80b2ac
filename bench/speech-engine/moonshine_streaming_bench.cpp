// The moonshine_streaming family on a model of full-sized geometry (encoder and decoder of width
// 512 with 8 heads and 12 layers, input frames of 80 samples, 32768 ids, 4096 positions, F16
// weights, random values) over 30 s of audio.
//
// Targets:
// - load: BM_MoonshineStreamingLoad (the C entry, file to usable model) takes at most 1.5 times
//   BM_PlainFileRead (the same file read into memory) in the same run;
// - encoder: its achieved GFLOP/s is at least half of BM_LargeMatMulF16 with the same thread
//   count. "GFLOPS" counts the multiply-adds of the embedder, the projections, the feed-forward
//   blocks and the attention inside each layer's window (counted twice); "GFLOPS_dense" counts
//   the attention over every frame pair, as the masked kernel computes it.
// "ms_per_token" is the decoder's time per step (one per emitted token) on the same utterance;
// BM_MoonshineStreamingTranscribe30s is the whole road through the C interface.
// BM_MoonshineStreamingFeed5s feeds 5 s in pieces of 100 ms without partial decodes: the time of
// the feeds alone (each commit re-encodes its window), "ms_per_commit" and the real-time factor.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/moonshine_streaming/moonshine_streaming_model.h"
#include "speech-engine/families/moonshine_streaming/moonshine_streaming_stream_ext.h"
#include "testing/moonshine_streaming_models/tiny_moonshine_streaming.h"

#include <unistd.h>
#include <algorithm>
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
using SessionPtr = std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)>;

constexpr std::int32_t kSamples = 30 * 16000;

// The model file, written once per process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("moonshine-streaming-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      path = (dir / "moonshine_streaming.gguf").string();
      const test_moonshine_streaming::TinyMoonshineStreaming weights =
          test_moonshine_streaming::make_tiny_moonshine_streaming(test_moonshine_streaming::full_sized_geometry());
      if (!test_moonshine_streaming::write_moonshine_streaming(path, weights)) path.clear();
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

// Multiply-adds of the encoder over `samples`, counted twice; `dense` counts every frame pair of
// the attention, else the pairs inside each layer's window.
double encoder_flops(const test_moonshine_streaming::Geometry& g, double samples, bool dense) {
  const double d = g.enc_d_model, inner = double(g.enc_heads) * g.enc_head_dim, f = g.enc_ffn;
  const double t0 = std::floor(samples / g.frame_len);
  const double t1 = std::ceil(t0 / 2), t = std::ceil(t1 / 2);
  double macs = t0 * g.frame_len * d + t1 * 5 * d * 2 * d + t * 5 * 2 * d * d;
  for (int l = 0; l < g.enc_layers; ++l) {
    const double window = std::min(t, double(g.sliding_windows[2 * l] + std::max(0, g.sliding_windows[2 * l + 1] - 1)));
    const double keys = dense ? t : window;
    macs += 4.0 * d * inner * t + 2.0 * t * keys * inner + 2.0 * d * f * t;
  }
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

void BM_MoonshineStreamingLoad(benchmark::State& state) {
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
BENCHMARK(BM_MoonshineStreamingLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Arguments: threads. Load, session and one 30 s run, all through the C interface.
void BM_MoonshineStreamingTranscribe30s(benchmark::State& state) {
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
BENCHMARK(BM_MoonshineStreamingTranscribe30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Arguments: threads.
void BM_MoonshineStreamingEncoder30s(benchmark::State& state) {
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
    tokens += static_cast<std::size_t>(
        dynamic_cast<transcribe::moonshine_streaming::MoonshineStreamingSession&>(*session).kv.n_past);
  }
  const test_moonshine_streaming::Geometry g = test_moonshine_streaming::full_sized_geometry();
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] =
      benchmark::Counter(encoder_flops(g, kSamples, false) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GFLOPS_dense"] =
      benchmark::Counter(encoder_flops(g, kSamples, true) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms_per_token"] = tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0;
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MoonshineStreamingEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// Arguments: threads.
void BM_MoonshineStreamingFeed5s(benchmark::State& state) {
  namespace ms = transcribe::moonshine_streaming;
  transcribe_model* model = full_model();
  if (model == nullptr) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  constexpr std::int32_t kFeedSamples = 5 * 16000;
  constexpr std::int32_t kPiece = 1600;
  const std::vector<float> samples = audio();
  ms::transcribe_moonshine_streaming_stream_ext ext;
  ext.decode_interval_ms = 3600 * 1000;  // no partial decode within the 5 s
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  std::int64_t feeds = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    SessionPtr session = open(model, static_cast<int>(state.range(0)));
    if (!session || session->stream_begin(params, &ext) != TRANSCRIBE_OK) {
      state.SkipWithError("stream could not begin");
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::int32_t at = 0; at < kFeedSamples; at += kPiece) {
      if (session->stream_feed(samples.data() + at, kPiece, nullptr) != TRANSCRIBE_OK) {
        state.SkipWithError("feed failed");
        break;
      }
      ++feeds;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  // Every feed of 100 ms makes five frames ready, so each one commits.
  state.counters["ms_per_commit"] = feeds > 0 ? seconds * 1000.0 / static_cast<double>(feeds) : 0.0;
  state.counters["realtime_factor"] = seconds / (5.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MoonshineStreamingFeed5s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [512, 2048] weight times 1500 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 512, 2048, 1500)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
