// The canary_qwen family on a model of the full geometry (128 mels, a 32-block conformer encoder
// of width 1024 with 256 subsampling channels, a 28-layer decoder of width 2048 with 16 query and
// 8 key/value heads, 151936 tokens; F16 weights, random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the subsampling stack, the feed-forward
// halves, the attention projections and scores, the convolution module and the projector, counted
// twice) is at least half of the matrix-product row with the same thread count. "ms_per_token" is
// the decoder's time per generated token.
//
// The file's decoder is rigged to end right after the prefill, so the transcription row measures
// the encoder, projector and the prompt's prefill; the per-token row drives the step graph itself.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_handles.h"
#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/blocks/conformer/encoder_records.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/canary_qwen/canary_qwen_decoder_graph.h"
#include "speech-engine/families/canary_qwen/canary_qwen_model.h"
#include "speech-engine/families/canary_qwen/canary_qwen_run.h"
#include "testing/canary_qwen_models/tiny_canary_qwen.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using engine_bench::f16_matmul_rate;
using engine_bench::plain_file_read;
using engine_bench::session_with_threads;
using engine_bench::SessionPtr;

constexpr std::int32_t kSamples = 30 * 16000;
constexpr std::int32_t kDecodeSteps = 16;

test_canary_qwen::Geometry geometry() {
  test_canary_qwen::Geometry g = test_canary_qwen::full_sized_geometry();
  g.rig = {{test_canary_qwen::kNewline, test_canary_qwen::kEos}};
  return g;
}

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("canary-qwen-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "canary-qwen.gguf").string();
      const test_canary_qwen::TinyCanaryQwen weights = test_canary_qwen::make_tiny_canary_qwen(geometry());
      if (test_canary_qwen::write_canary_qwen(candidate, weights)) path = candidate;
    }
    ~File() { std::filesystem::remove_all(dir); }
  } file;
  return file.path;
}

transcribe_model* full_model() {
  static const engine_bench::ModelPtr model = engine_bench::load_model(model_path());
  return model.get();
}

// Floating-point operations of the encoder and projector over n_mel frames.
double encoder_flops(const test_canary_qwen::Geometry& g, double n_mel) {
  const double C = g.channels;
  const double d = g.d_model;
  const double ff = g.d_ff;
  const double K = g.conv_kernel;
  const auto half = [](double x) { return std::floor((x - 1) / 2) + 1; };
  const double t1 = half(n_mel), t2 = half(t1), T = half(t2);
  const double f1 = half(128), f2 = half(f1), f3 = half(f2);
  double macs = 9.0 * C * t1 * f1                        // conv.0
                + (9.0 * C + C * C) * t2 * f2            // conv.2 depthwise, conv.3 pointwise
                + (9.0 * C + C * C) * T * f3             // conv.5 depthwise, conv.6 pointwise
                + C * f3 * d * T;                        // pre_encode.out
  const double per_layer = 2.0 * 2.0 * d * ff * T        // the two feed-forward halves
                           + 4.0 * d * d * T             // q, k, v, out
                           + d * d * (2 * T - 1)         // the position projection
                           + 4.0 * T * T * d             // content, position and value products
                           + (3.0 * d * d + K * d) * T;  // convolution module
  macs += g.enc_layers * per_layer;
  macs += d * g.hidden * T;  // projector
  return 2.0 * macs;
}

// First, so that the file is read from the same cache state as the load below.
BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Load and one 30 s transcription through the C interface.
void BM_CanaryQwenLoadAndTranscribe30s(benchmark::State& state) {
  engine_bench::load_and_transcribe(state, model_path(), kSamples);
}
BENCHMARK(BM_CanaryQwenLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 30 s through the encoder and projector. Arguments: threads.
void BM_CanaryQwenEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::canary_qwen::CanaryQwenSession&>(*session);
  const transcribe::canary_qwen::CanaryQwenModel& m = s.canary();
  const std::vector<float> samples = engine_bench::tone_in_noise(kSamples);
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  if (m.frontend->compute(samples.data(), kSamples, s.mel, bins, frames, s.n_threads) != 0) {
    state.SkipWithError("front end failed");
    return;
  }
  std::vector<float> out;
  for (auto _ : state) {
    std::int32_t t_audio = 0;
    std::int64_t encode_us = 0;
    if (transcribe::canary_qwen::encode_utterance(s, m, s.mel, frames, out, t_audio, encode_us, false) !=
        TRANSCRIBE_OK) {
      state.SkipWithError("encoder failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(encode_us) * 1e-6);
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] =
      benchmark::Counter(encoder_flops(geometry(), frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CanaryQwenEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Greedy decoder steps on the step graph a run builds (1024 attended positions). Arguments:
// threads.
void BM_CanaryQwenDecodePerToken(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::canary_qwen::CanaryQwenSession&>(*session);
  const transcribe::canary_qwen::CanaryQwenModel& m = s.canary();
  constexpr std::int32_t kPositions = 1024;
  if (!transcribe::canary_qwen::ensure_sched(s) || transcribe::transcribe_reset_graph_ctx(&s, 16) != TRANSCRIBE_OK) {
    state.SkipWithError("scheduler failed");
    return;
  }
  const transcribe::canary_qwen::CanaryQwenStepGraph g =
      transcribe::canary_qwen::build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, kPositions, s.dec_flash);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("step graph failed");
    return;
  }
  transcribe::transcribe_set_n_threads(s.sched, s.n_threads);
  transcribe::causal_lm::GreedyConfig config;
  config.start_position = 0;
  config.n_kv = kPositions;
  config.eos_id = -1;
  config.budget = kDecodeSteps + 1;
  config.compute_failed = "canary_qwen bench: step compute failed (%d)";
  const transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  std::int64_t loop_us = 0;
  std::int32_t steps = 0;
  for (auto _ : state) {
    std::vector<std::int32_t> tokens{m.id_im_start};
    transcribe::causal_lm::GreedyTiming timing;
    if (transcribe::causal_lm::greedy_decode(s, s.sched, io, config, s.kv, tokens, &timing) != TRANSCRIBE_OK) {
      state.SkipWithError("decode failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(timing.loop_us) * 1e-6);
    loop_us += timing.loop_us;
    steps += timing.steps;
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["ms_per_token"] = steps > 0 ? static_cast<double>(loop_us) / 1000.0 / steps : 0.0;
}
BENCHMARK(BM_CanaryQwenDecodePerToken)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [1024, 4096] weight times 375 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 1024, 4096, 375)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
