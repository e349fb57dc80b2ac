// The parakeet encoder and TDT decoder on a model of the 0.6B TDT geometry (128 mels, width 1024,
// 24 blocks, F16 weights, random values) over 30 s of audio, with 1 and 4 threads, next to the
// runtime's rate on a large F16 matrix product measured in the same run.
//
// Target: the encoder's achieved GFLOP/s (multiply-adds of the subsampling, the projections,
// feed-forward, convolution modules and attention, counted twice) is at least half of the
// matrix-product row with the same thread count. "ms_per_token" is the decoder's time per
// emitted token on the same utterance.
//
// Streaming, on the same geometry made chunked with an RNN-T head: 30 s fed in 160 ms pieces to
// the cache-aware stream (attention context 70, 13) and to the buffered stream (L 70, C 13,
// R 13 encoder frames), each beside the offline run of the same audio on the same model.
// Targets: cache-aware at most 2x its offline row; buffered at most 1.25 x (L + C + R) / C =
// 9.2x its offline row. The memory rows feed a 10-minute synthetic stream and report the
// resident set after the first minute and at the end; target: no growth after the first minute.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/parakeet/parakeet_model.h"
#include "testing/parakeet_models/tiny_parakeet.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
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

// The same weight against one cache-aware chunk of 14 frames: what each streamed chunk pays.
BENCHMARK_CAPTURE(f16_matmul_rate, stream_chunk, 1024, 4096, 14)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

constexpr std::int32_t kPiece = 2560;  // 160 ms at 16 kHz

enum StreamMode : std::int64_t { kCacheAware = 0, kBuffered = 1 };

test_parakeet::Geometry streaming_geometry(std::int64_t mode) {
  test_parakeet::Geometry g = test_parakeet::full_sized_geometry();
  g.head = "rnnt";
  g.normalize = "none";
  // Mostly blanks, as a real model on speech: the result rebuilt per update stays small.
  g.blank_bias = 4.0f;
  if (mode == kCacheAware) {
    g.style = "chunked_limited";
    g.att_left = 70;
    g.att_right = 13;
    g.att_choices = {{70, 13}, {70, 6}, {70, 1}, {70, 0}};
    g.conv_left = g.conv_kernel - 1;
    g.conv_right = 0;
    g.sampling_frames_first = 1;
  } else {
    g.style = "chunked_limited_with_rc";
    g.chunk_left_choices = {70, 0};
    g.chunk_chunk_choices = {13};
    g.chunk_right_choices = {13, 0};
  }
  return g;
}

// Modes 2 and 3: the tiny streaming models of the tests, cache-aware and buffered, for memory
// rows that finish in seconds.
transcribe_model* streaming_model(std::int64_t mode) {
  static std::map<std::int64_t, std::unique_ptr<transcribe_model, ModelFree>> models;
  auto found = models.find(mode);
  if (found != models.end()) return found->second.get();
  const test_parakeet::Geometry geometry = mode == 2   ? test_parakeet::cache_aware_geometry()
                                           : mode == 3 ? test_parakeet::buffered_geometry()
                                                       : streaming_geometry(mode);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("parakeet-stream-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "parakeet-stream.gguf").string();
  transcribe_model* loaded = nullptr;
  {
    const test_parakeet::TinyParakeet weights = test_parakeet::make_tiny_parakeet(geometry);
    if (test_parakeet::write_parakeet(path, weights)) {
      transcribe_model_load_file(path.c_str(), nullptr, &loaded);
    }
  }
  std::filesystem::remove_all(dir);
  return models.emplace(mode, std::unique_ptr<transcribe_model, ModelFree>(loaded)).first->second.get();
}

using SessionHandle = std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)>;

SessionHandle open(transcribe_model* model, std::int32_t threads) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = threads;
  transcribe_session* raw = nullptr;
  if (model == nullptr || transcribe_session_init(model, &params, &raw) != TRANSCRIBE_OK) raw = nullptr;
  return SessionHandle(raw, &transcribe_session_free);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double resident_mib() {
  long pages = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0.0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Arguments: mode (0 cache-aware, 1 buffered), streamed (0 the offline run, 1 the stream), threads.
void BM_ParakeetStream30s(benchmark::State& state) {
  const std::int64_t mode = state.range(0);
  const bool streamed = state.range(1) != 0;
  const std::int32_t threads = static_cast<std::int32_t>(state.range(2));
  SessionHandle session = open(streaming_model(mode), threads);
  if (!session) {
    state.SkipWithError("model or session could not be made");
    return;
  }
  auto& s = dynamic_cast<transcribe::parakeet::ParakeetSession&>(*session);
  const std::vector<float> samples = audio();
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    if (streamed) {
      ok = s.stream_begin(run_params, nullptr) == TRANSCRIBE_OK;
      for (std::int32_t at = 0; ok && at < kSamples; at += kPiece) {
        ok = s.stream_feed(samples.data() + at, std::min(kPiece, kSamples - at), nullptr) == TRANSCRIBE_OK;
      }
      ok = ok && s.stream_finish(nullptr) == TRANSCRIBE_OK;
    } else {
      ok = transcribe_run(session.get(), samples.data(), kSamples, &run_params) == TRANSCRIBE_OK;
    }
    if (!ok) {
      state.SkipWithError("stream or run failed");
      break;
    }
    state.SetIterationTime(seconds_since(start));
    tokens += s.emitted.size();
  }
  state.counters["frontend_s"] = static_cast<double>(s.frontend_us) * 1e-6;
  state.counters["encode_s"] = static_cast<double>(s.encode_us) * 1e-6;
  state.counters["decode_s"] = static_cast<double>(s.decode_us) * 1e-6;
  state.counters["tokens"] =
      static_cast<double>(tokens) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_ParakeetStream30s)
    ->ArgNames({"buffered", "streamed", "threads"})
    ->ArgsProduct({{kCacheAware, kBuffered}, {0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Arguments: mode (0 cache-aware, 1 buffered; 2 and 3 the same on the tiny models), threads.
// Ten minutes of a gliding tone under noise, made piece by piece so the benchmark itself holds
// nothing that grows.
void BM_ParakeetStreamMemory10min(benchmark::State& state) {
  const std::int64_t mode = state.range(0);
  SessionHandle session = open(streaming_model(mode), static_cast<std::int32_t>(state.range(1)));
  if (!session) {
    state.SkipWithError("model or session could not be made");
    return;
  }
  auto& s = dynamic_cast<transcribe::parakeet::ParakeetSession&>(*session);
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  constexpr std::int64_t kTotal = 600LL * 16000;
  constexpr std::int64_t kMinute = 60LL * 16000;
  const std::vector<float> noise = test_whisper::random_values(kPiece, 11, 0.05f);
  std::vector<float> piece(kPiece);
  double after_minute = 0.0;
  double peak_later = 0.0;
  for (auto _ : state) {
    if (s.stream_begin(run_params, nullptr) != TRANSCRIBE_OK) {
      state.SkipWithError("begin failed");
      break;
    }
    for (std::int64_t at = 0; at < kTotal; at += kPiece) {
      for (std::int32_t i = 0; i < kPiece; ++i) {
        const double t = static_cast<double>(at + i) / 16000.0;
        piece[static_cast<std::size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * (220.0 + 40.0 * std::sin(t)) * t)) + noise[i];
      }
      if (s.stream_feed(piece.data(), kPiece, nullptr) != TRANSCRIBE_OK) {
        state.SkipWithError("feed failed");
        return;
      }
      if (at + kPiece >= kMinute && after_minute == 0.0) after_minute = resident_mib();
      if (at >= kMinute) peak_later = std::max(peak_later, resident_mib());
    }
    if (s.stream_finish(nullptr) != TRANSCRIBE_OK) state.SkipWithError("finish failed");
  }
  state.counters["rss_after_1min_MiB"] = after_minute;
  state.counters["rss_peak_later_MiB"] = peak_later;
  state.counters["rss_end_MiB"] = resident_mib();
  state.counters["growth_MiB"] = peak_later - after_minute;
  state.counters["pending_audio_samples"] = static_cast<double>(s.audio.size());
  // Every token since begin stays in the result, so a head that emits grows it by design.
  state.counters["tokens"] = static_cast<double>(s.emitted.size());
}
BENCHMARK(BM_ParakeetStreamMemory10min)
    ->ArgNames({"mode", "threads"})
    ->Args({kCacheAware, 4})
    ->Args({kBuffered, 4})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
