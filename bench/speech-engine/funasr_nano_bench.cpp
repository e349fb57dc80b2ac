// The funasr_nano family on a model of the released nano geometry (80 mels stacked 7 at a hop of
// 6, a 50 + 20 layer SAN-M encoder of width 512, a two-block adaptor to 1024, a 28-layer decoder
// of width 1024, 151936 tokens; F16 matrices, Q8_0 embedding, random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the projections, attention, memory
// kernels and feed-forward, counted twice) is at least half of the matrix-product row with the
// same thread count. "ms_per_token" is the decoder's time per generated token.
//
// The file's decoder is rigged to end right after the prefill, so the transcription row measures
// the front end, encoder, adaptor and the prompt's prefill; the per-token row drives the step
// graph itself.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_handles.h"
#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/funasr_nano/funasr_nano_decoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_encoder_graph.h"
#include "speech-engine/families/funasr_nano/funasr_nano_model.h"
#include "speech-engine/families/sensevoice/sanm/sinusoid_positions.h"
#include "testing/funasr_nano_models/tiny_funasr_nano.h"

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

test_funasr_nano::Geometry geometry() {
  test_funasr_nano::Geometry g = test_funasr_nano::full_sized_geometry();
  g.rig = {{test_funasr_nano::kNewline, test_funasr_nano::kEos}};
  return g;
}

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("funasr-nano-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "funasr_nano.gguf").string();
      const test_funasr_nano::TinyFunAsrNano weights = test_funasr_nano::make_tiny_funasr_nano(geometry());
      if (test_funasr_nano::write_funasr_nano(candidate, weights)) path = candidate;
    }
    ~File() { std::filesystem::remove_all(dir); }
  } file;
  return file.path;
}

transcribe_model* full_model() {
  static const engine_bench::ModelPtr model = engine_bench::load_model(model_path());
  return model.get();
}

double encoder_flops(const test_funasr_nano::Geometry& g, double frames) {
  const double d = g.d_model;
  const auto layer = [&](double d_in) {
    return frames * (d_in * 3 * d + d * d + g.kernel_size * d + 2.0 * d * g.d_ff) + 2.0 * frames * frames * d;
  };
  const double macs = layer(g.d_input()) + (g.n_blocks - 1 + g.tp_blocks) * layer(d);
  return 2.0 * macs;
}

// First, so that the file is read from the same cache state as the load below.
BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Load and one 30 s transcription through the C interface.
void BM_FunAsrNanoLoadAndTranscribe30s(benchmark::State& state) {
  engine_bench::load_and_transcribe(state, model_path(), kSamples);
}
BENCHMARK(BM_FunAsrNanoLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 30 s of stacked frames through the SAN-M encoder. Arguments: threads.
void BM_FunAsrNanoEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::funasr_nano::FunAsrNanoSession&>(*session);
  const transcribe::funasr_nano::FunAsrNanoModel& m = s.funasr();
  const std::vector<float> samples = engine_bench::tone_in_noise(kSamples);
  const std::int32_t frames =
      transcribe::sensevoice::compute_fbank(*m.frontend, samples.data(), samples.size(), s.features);
  if (frames < 1 || !transcribe::funasr_nano::ensure_sched(s) ||
      transcribe::transcribe_reset_graph_ctx(&s, 32) != TRANSCRIBE_OK) {
    state.SkipWithError("front end or scheduler failed");
    return;
  }
  const transcribe::funasr_nano::FunAsrNanoEncoderGraph g =
      transcribe::funasr_nano::encoder(s.graph_ctx, m.weights, m.hparams, frames);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("encoder graph failed");
    return;
  }
  ggml_backend_tensor_set(g.features, s.features.data(), 0, s.features.size() * sizeof(float));
  transcribe::sensevoice::sinusoid_pos_enc(s.positions, m.hparams.enc_d_input, frames);
  ggml_backend_tensor_set(g.positions, s.positions.data(), 0, s.positions.size() * sizeof(float));
  transcribe::transcribe_set_n_threads(s.sched, s.n_threads);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("encoder compute failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] =
      benchmark::Counter(encoder_flops(geometry(), frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FunAsrNanoEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Greedy decoder steps on the step graph a run builds (1024 attended positions). Arguments:
// threads.
void BM_FunAsrNanoDecodePerToken(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::funasr_nano::FunAsrNanoSession&>(*session);
  const transcribe::funasr_nano::FunAsrNanoModel& m = s.funasr();
  constexpr std::int32_t kPositions = 1024;
  if (!transcribe::funasr_nano::ensure_sched(s) || transcribe::transcribe_reset_graph_ctx(&s, 8) != TRANSCRIBE_OK) {
    state.SkipWithError("scheduler failed");
    return;
  }
  const transcribe::funasr_nano::FunAsrNanoStepGraph g =
      transcribe::funasr_nano::step(s.graph_ctx, m.weights, m.hparams, s.kv, kPositions, s.dec_flash);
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
  config.compute_failed = "funasr_nano bench: step compute failed (%d)";
  const transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  std::int64_t loop_us = 0;
  std::int32_t steps = 0;
  for (auto _ : state) {
    std::vector<std::int32_t> tokens{m.chat.im_start};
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
BENCHMARK(BM_FunAsrNanoDecodePerToken)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [512, 2048] weight times 500 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 512, 2048, 500)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
