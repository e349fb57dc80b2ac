// The voxtral family on a model of the 3B geometry (128 mels, a 32-layer encoder of width 1280
// over 1500 positions, a 30-layer decoder of width 3072, 131072 tokens; F16 encoder, Q8_0 decoder,
// random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the two convolutions, the projections,
// feed-forward and attention and the projector, counted twice) is at least half of the
// matrix-product row with the same thread count. "ms_per_token" is the decoder's time per
// generated token.
//
// The file's decoder is rigged to end right after the prefill, so the transcription row measures
// one window's encoder and the prompt's prefill; the per-token row drives the step graph itself.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_handles.h"
#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/voxtral/voxtral_decoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_encoder_graph.h"
#include "speech-engine/families/voxtral/voxtral_inputs.h"
#include "speech-engine/families/voxtral/voxtral_model.h"
#include "testing/voxtral_models/tiny_voxtral.h"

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

test_voxtral::Geometry geometry() {
  test_voxtral::Geometry g = test_voxtral::full_sized_geometry();
  g.rig = {{test_voxtral::kTranscribe, test_voxtral::kEos}};
  return g;
}

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("voxtral-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "voxtral.gguf").string();
      const test_voxtral::TinyVoxtral weights = test_voxtral::make_tiny_voxtral(geometry());
      if (test_voxtral::write_voxtral(candidate, weights)) path = candidate;
    }
    ~File() { std::filesystem::remove_all(dir); }
  } file;
  return file.path;
}

transcribe_model* full_model() {
  static const engine_bench::ModelPtr model = engine_bench::load_model(model_path());
  return model.get();
}

double encoder_flops(const test_voxtral::Geometry& g) {
  const double m = g.n_mels;
  const double d = g.d_model;
  const double p = g.max_source_positions;
  const double frames = 2 * p;
  double macs = frames * d * 3 * m + p * d * 3 * d;  // the two convolutions
  macs += g.enc_layers * (4.0 * d * d * p + 2.0 * d * g.ffn_dim * p + 2.0 * p * p * d);
  const double stacked = p / g.downsample;
  macs += stacked * (d * g.downsample * g.hidden + double(g.hidden) * g.hidden);
  return 2.0 * macs;
}

// First, so that the file is read from the same cache state as the load below.
BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Load and one 30 s transcription through the C interface.
void BM_VoxtralLoadAndTranscribe30s(benchmark::State& state) {
  engine_bench::load_and_transcribe(state, model_path(), kSamples);
}
BENCHMARK(BM_VoxtralLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One 30 s window through the encoder and projector. Arguments: threads.
void BM_VoxtralEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::voxtral::VoxtralSession&>(*session);
  const transcribe::voxtral::VoxtralModel& m = s.voxtral();
  const std::vector<float> samples = engine_bench::tone_in_noise(kSamples);
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  const std::int32_t window = 2 * m.hparams.max_source_positions;
  if (m.frontend->compute(samples.data(), samples.size(), s.mel, bins, frames, s.n_threads) != 0 || frames < window ||
      !transcribe::voxtral::ensure_sched(s) || transcribe::transcribe_reset_graph_ctx(&s, 32) != TRANSCRIBE_OK) {
    state.SkipWithError("front end or scheduler failed");
    return;
  }
  const transcribe::voxtral::VoxtralEncoderGraph g =
      transcribe::voxtral::encoder(s.graph_ctx, m.weights, m.hparams, window, s.enc_flash);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("encoder graph failed");
    return;
  }
  std::vector<float> packed(static_cast<std::size_t>(window) * static_cast<std::size_t>(bins));
  transcribe::voxtral::pack_window(s.mel, bins, frames, 0, window, packed.data());
  ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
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
      benchmark::Counter(encoder_flops(geometry()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VoxtralEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Greedy decoder steps on the step graph a run builds (1024 attended positions). Arguments:
// threads.
void BM_VoxtralDecodePerToken(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::voxtral::VoxtralSession&>(*session);
  const transcribe::voxtral::VoxtralModel& m = s.voxtral();
  constexpr std::int32_t kPositions = 1024;
  if (!transcribe::voxtral::ensure_sched(s) || transcribe::transcribe_reset_graph_ctx(&s, 16) != TRANSCRIBE_OK) {
    state.SkipWithError("scheduler failed");
    return;
  }
  const transcribe::voxtral::VoxtralStepGraph g =
      transcribe::voxtral::step(s.graph_ctx, m.weights, m.hparams, s.kv, kPositions, s.dec_flash);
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
  config.compute_failed = "voxtral bench: step compute failed (%d)";
  const transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  std::int64_t loop_us = 0;
  std::int32_t steps = 0;
  for (auto _ : state) {
    std::vector<std::int32_t> tokens{m.controls.bos};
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
BENCHMARK(BM_VoxtralDecodePerToken)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over one window: an F16 [1280, 5120] weight times 1500 F32
// frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 1280, 5120, 1500)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
