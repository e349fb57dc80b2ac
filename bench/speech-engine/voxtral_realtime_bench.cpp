// The voxtral_realtime family on a model of the 4B geometry (128 mels, a 32-layer encoder of width
// 1280 with a 750-frame window, a 26-layer decoder of width 3072, 131072 tokens; F16 encoder, Q8_0
// decoder, random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the two convolutions, the projections,
// feed-forward and windowed attention and the projector, counted twice) is at least half of the
// matrix-product row with the same thread count. "ms_per_token" is the decoder's time per
// position (one audio token each).
//
// The file's decoder is rigged to end right after the prefill, so the transcription row measures
// the clip's encoder and the prompt's prefill; the per-token row drives the step graph itself.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_handles.h"
#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/blocks/causal_lm/audio_prompt_road.h"
#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_ada.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_clip.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_decoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_encoder_graph.h"
#include "speech-engine/families/voxtral_realtime/voxtral_realtime_model.h"
#include "testing/voxtral_realtime_models/tiny_voxtral_realtime.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>

namespace {

namespace vr = transcribe::voxtral_realtime;
using engine_bench::f16_matmul_rate;
using engine_bench::plain_file_read;
using engine_bench::session_with_threads;
using engine_bench::SessionPtr;

constexpr std::int32_t kSamples = 30 * 16000;
constexpr std::int32_t kDecodeSteps = 16;

test_voxtral_realtime::Geometry geometry() {
  test_voxtral_realtime::Geometry g = test_voxtral_realtime::full_sized_geometry();
  g.rig = {{test_voxtral_realtime::kPad, test_voxtral_realtime::kEos}};
  return g;
}

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("voxtral-realtime-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "voxtral_realtime.gguf").string();
      const test_voxtral_realtime::TinyVoxtralRealtime weights =
          test_voxtral_realtime::make_tiny_voxtral_realtime(geometry());
      if (test_voxtral_realtime::write_voxtral_realtime(candidate, weights)) path = candidate;
    }
    ~File() { std::filesystem::remove_all(dir); }
  } file;
  return file.path;
}

transcribe_model* full_model() {
  static const engine_bench::ModelPtr model = engine_bench::load_model(model_path());
  return model.get();
}

// Multiply-adds of the encoder over T mel frames, counted twice.
double encoder_flops(const test_voxtral_realtime::Geometry& g, double mel_frames) {
  const double m = g.n_mels;
  const double d = g.d_model;
  const double a = double(g.enc_heads) * g.enc_head_dim;
  const double t = std::floor((mel_frames - 2) / 2) + 1;
  const double window = std::min<double>(g.enc_window, t);
  double macs = mel_frames * d * 3 * m + t * d * 3 * d;  // the two convolutions
  macs += g.enc_layers * (4.0 * d * a * t + 3.0 * d * g.ffn_dim * t + 2.0 * t * window * a);
  const double tokens = std::floor(t / g.downsample);
  macs += tokens * (d * g.downsample * g.hidden + double(g.hidden) * g.hidden);
  return 2.0 * macs;
}

BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Load and one 30 s transcription through the C interface.
void BM_VoxtralRealtimeLoadAndTranscribe30s(benchmark::State& state) {
  engine_bench::load_and_transcribe(state, model_path(), kSamples);
}
BENCHMARK(BM_VoxtralRealtimeLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The framed 30 s clip through the encoder and projector. Arguments: threads.
void BM_VoxtralRealtimeEncoder30s(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<vr::Session&>(*session);
  const vr::Model& m = s.realtime();
  const std::vector<float> samples = engine_bench::tone_in_noise(kSamples);
  const std::vector<float> framed =
      vr::framed_clip(m.hparams, samples.data(), kSamples, m.hparams.default_delay_tokens);
  std::int32_t bins = 0;
  std::int32_t frames = 0;
  if (m.frontend->compute(framed.data(), framed.size(), s.mel, bins, frames, s.n_threads) != 0 ||
      !vr::ensure_sched(s) || transcribe::transcribe_reset_graph_ctx(&s, 64) != TRANSCRIBE_OK) {
    state.SkipWithError("front end or scheduler failed");
    return;
  }
  const vr::EncoderGraph g = vr::encoder(s.graph_ctx, m.weights, m.hparams, frames, s.enc_flash);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("encoder graph failed");
    return;
  }
  std::vector<float> features(static_cast<std::size_t>(frames) * static_cast<std::size_t>(bins));
  vr::frame_major(s.mel, bins, frames, 0, frames, features.data());
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, features.size() * sizeof(float));
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.n_enc));
  std::iota(positions.begin(), positions.end(), 0);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(std::int32_t));
  const std::vector<ggml_fp16_t> mask = vr::sliding_window_mask(g.n_enc, m.hparams.enc_sliding_window);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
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
BENCHMARK(BM_VoxtralRealtimeEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Decoder steps on the step graph a 30 s run builds (its audio-token count of attended
// positions), each fed a token and an audio token. Arguments: threads.
void BM_VoxtralRealtimeDecodePerToken(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr) {
    state.SkipWithError("model could not be written, loaded or opened");
    return;
  }
  auto& s = dynamic_cast<vr::Session&>(*session);
  const vr::Model& m = s.realtime();
  constexpr std::int32_t kPositions = 424;  // 32 + 375 + 6 + 11 audio tokens
  if (!vr::ensure_sched(s) || vr::compute_ada_scales(s, m, m.hparams.default_delay_tokens) != TRANSCRIBE_OK ||
      transcribe::transcribe_reset_graph_ctx(&s, 128) != TRANSCRIBE_OK) {
    state.SkipWithError("scheduler or delay scale failed");
    return;
  }
  const vr::StepGraph g = vr::step(s.graph_ctx, m.weights, m.hparams, s.kv, s.ada_scale, s.dec_flash, kPositions);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("step graph failed");
    return;
  }
  transcribe::transcribe_set_n_threads(s.sched, s.n_threads);
  const std::vector<float> audio = test_whisper::random_values(static_cast<std::size_t>(m.hparams.dec_hidden), 5, 0.1f);
  transcribe::causal_lm::GreedyConfig config;
  config.start_position = 0;
  config.n_kv = kPositions;
  config.eos_id = -1;
  config.budget = kDecodeSteps + 1;
  config.compute_failed = "voxtral_realtime bench: step compute failed (%d)";
  config.before_step = [&](std::int32_t) {
    ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
  };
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
BENCHMARK(BM_VoxtralRealtimeDecodePerToken)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// The encoder's feed-forward shape over the clip: an F16 [1280, 5120] weight times 1712 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 1280, 5120, 1712)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
