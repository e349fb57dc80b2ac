// The granite_speech family on a model of the 2B class (80 mels, a 16-layer conformer encoder of
// width 1024 with blocks of 200 frames, a two-layer query transformer over windows of 15 frames,
// a 40-layer decoder of width 2048; F16 encoder, Q8_0 decoder, random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the input projection, the feed-forward
// halves, the attention projections and block scores, the convolution module and the CTC
// feedback, counted twice) is at least half of the matrix-product row with the same thread
// count. "ms_per_token" is the decoder's time per generated token.
//
// The file's decoder is rigged to end right after the prefill, so the transcription row measures
// the encoder, projector and the prompt's prefill; the per-token row drives the step graph itself.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_handles.h"
#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/granite/granite_decoder_graph.h"
#include "speech-engine/families/granite/granite_encoder_graph.h"
#include "speech-engine/families/granite/granite_model.h"
#include "testing/granite_models/tiny_granite.h"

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

test_granite::Geometry geometry() {
  test_granite::Geometry g = test_granite::full_sized_geometry();
  g.rig = {{test_granite::kEndOfRole, test_granite::kEndOfText}};
  return g;
}

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("granite-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "granite.gguf").string();
      const test_granite::TinyGranite weights = test_granite::make_tiny_granite(geometry());
      if (test_granite::write_granite(candidate, weights)) path = candidate;
    }
    ~File() { std::filesystem::remove_all(dir); }
  } file;
  return file.path;
}

transcribe_model* full_model() {
  static const engine_bench::ModelPtr model = engine_bench::load_model(model_path());
  return model.get();
}

// Floating-point operations of the encoder over T stacked frames.
double encoder_flops(const test_granite::Geometry& g, double T) {
  const double H = g.enc_hidden;
  const double F = static_cast<double>(g.ff_mult) * H;
  const double I = static_cast<double>(g.conv_expansion) * H;
  const double C = g.context_size;
  const double blocks = std::ceil(T / C);
  double macs = T * 2.0 * g.n_mels * H;                                      // input projection
  const double per_layer = 2.0 * 2.0 * H * F * T                             // the two feed-forward halves
                           + 4.0 * H * H * T                                 // q, keys and values, output
                           + 3.0 * blocks * C * C * H                        // content, relative and value products
                           + (2.0 * I * H + I * g.conv_kernel + I * H) * T;  // convolution module
  macs += g.enc_layers * per_layer;
  macs += 2.0 * H * g.ctc_classes * T;  // the CTC feedback
  return 2.0 * macs;
}

// First, so that the file is read from the same cache state as the load below.
BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Load and one 30 s transcription through the C interface.
void BM_GraniteLoadAndTranscribe30s(benchmark::State& state) {
  engine_bench::load_and_transcribe(state, model_path(), kSamples);
}
BENCHMARK(BM_GraniteLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 30 s through the encoder. Arguments: threads.
void BM_GraniteEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::granite::GraniteSession&>(*session);
  const transcribe::granite::GraniteModel& m = s.granite();
  const std::vector<float> samples = engine_bench::tone_in_noise(kSamples);
  std::int32_t frames = 0;
  if (transcribe::granite::mel_stack(*m.frontend, samples.data(), kSamples, s.n_threads, s.features, frames) !=
          TRANSCRIBE_OK ||
      !transcribe::granite::ensure_sched(s) || transcribe::transcribe_reset_graph_ctx(&s, 32) != TRANSCRIBE_OK) {
    state.SkipWithError("front end or scheduler failed");
    return;
  }
  const transcribe::granite::GraniteEncoderGraph g =
      transcribe::granite::encoder(s.graph_ctx, m.weights, m.hparams, frames);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("encoder graph failed");
    return;
  }
  transcribe::granite::set_encoder_inputs(g, m.hparams, s.features);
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
BENCHMARK(BM_GraniteEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Greedy decoder steps on the step graph a run builds (1024 attended positions). Arguments:
// threads.
void BM_GraniteDecodePerToken(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<transcribe::granite::GraniteSession&>(*session);
  const transcribe::granite::GraniteModel& m = s.granite();
  constexpr std::int32_t kPositions = 1024;
  const transcribe::granite::GraniteHParams& h = m.hparams;
  if (!transcribe::granite::ensure_sched(s) ||
      !transcribe::causal_lm::kv_init(s.kv, m.primary_backend, kPositions, h.dec_n_kv_heads, h.dec_head_dim,
                                      h.dec_n_layers, transcribe::granite::kv_type_for(s.precision)) ||
      transcribe::transcribe_reset_graph_ctx(&s, 32) != TRANSCRIBE_OK) {
    state.SkipWithError("scheduler or cache failed");
    return;
  }
  const transcribe::granite::GraniteStepGraph g =
      transcribe::granite::step(s.graph_ctx, m.weights, h, s.kv, kPositions, s.dec_flash);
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
  config.compute_failed = "granite bench: step compute failed (%d)";
  const transcribe::causal_lm::StepGraphIO io{g.input_id, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  std::int64_t loop_us = 0;
  std::int32_t steps = 0;
  for (auto _ : state) {
    std::vector<std::int32_t> tokens{m.special.start_of_role};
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
BENCHMARK(BM_GraniteDecodePerToken)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over 30 s: an F16 [1024, 4096] weight times 1500 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 1024, 4096, 1500)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
