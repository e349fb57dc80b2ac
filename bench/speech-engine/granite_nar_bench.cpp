// The granite_speech_nar family on a model of the 2B class (80 mels, a 16-layer conformer encoder
// of width 1024 with blocks of 200 frames and four captured layers, a two-layer query projector
// over windows of 15 frames, a 40-layer bidirectional decoder of width 2048; F16 encoder, Q8_0
// decoder, random values) over 30 s of audio.
//
// Targets: loading the file through the C interface takes at most 1.5x a plain read of the same
// file; the encoder's achieved GFLOP/s (multiply-adds of the input projection, the feed-forward
// halves, the attention projections and block scores, the convolution module and the two CTC
// heads, counted twice) is at least half of the matrix-product row with the same thread count.
// The decoder reads every position in one pass; "ms_per_token" is that pass's time per text slot.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_handles.h"
#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/core/compute/set_n_threads.h"
#include "speech-engine/families/granite_nar/granite_nar_decoding.h"
#include "speech-engine/families/granite_nar/granite_nar_graphs.h"
#include "speech-engine/families/granite_nar/granite_nar_model.h"
#include "testing/granite_nar_models/tiny_granite_nar.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

namespace {

using engine_bench::f16_matmul_rate;
using engine_bench::plain_file_read;
using engine_bench::session_with_threads;
using engine_bench::SessionPtr;
using transcribe::granite_nar::GraniteNarModel;
using transcribe::granite_nar::GraniteNarSession;

constexpr std::int32_t kSamples = 30 * 16000;
constexpr std::int32_t kTextSlots = 201;  // a hypothesis of 100 tokens

test_granite_nar::Geometry geometry() { return test_granite_nar::full_sized_geometry(); }

// The model file, written once for the process and removed at exit.
const std::string& model_path() {
  static const struct File {
    std::filesystem::path dir;
    std::string path;
    File() {
      dir = std::filesystem::temp_directory_path() / ("granite-nar-bench-" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      const std::string candidate = (dir / "granite_nar.gguf").string();
      const test_granite_nar::TinyGraniteNar weights = test_granite_nar::make_tiny_granite_nar(geometry());
      if (test_granite_nar::write_granite_nar(candidate, weights)) path = candidate;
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
double encoder_flops(const test_granite_nar::Geometry& g, double T) {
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
  macs += 2.0 * H * g.ctc_classes * T;                        // the character head and its feedback
  macs += H * (static_cast<double>(g.vocab_size) + 1.0) * T;  // the BPE head
  return 2.0 * macs;
}

// The session of `threads` threads with its scheduler, or null.
SessionPtr prepared_session(benchmark::State& state) {
  transcribe_model* model = full_model();
  SessionPtr session = model != nullptr ? session_with_threads(model, state.range(0)) : nullptr;
  if (session == nullptr || !transcribe::granite_nar::ensure_sched(dynamic_cast<GraniteNarSession&>(*session))) {
    state.SkipWithError("model could not be written, loaded or opened");
    return nullptr;
  }
  return session;
}

// First, so that the file is read from the same cache state as the load below.
BENCHMARK_CAPTURE(plain_file_read, model_file, &model_path)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Load and one 30 s transcription through the C interface.
void BM_GraniteNarLoadAndTranscribe30s(benchmark::State& state) {
  engine_bench::load_and_transcribe(state, model_path(), kSamples);
}
BENCHMARK(BM_GraniteNarLoadAndTranscribe30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 30 s through the encoder. Arguments: threads.
void BM_GraniteNarEncoder30s(benchmark::State& state) {
  SessionPtr session = prepared_session(state);
  if (session == nullptr) return;
  auto& s = dynamic_cast<GraniteNarSession&>(*session);
  const GraniteNarModel& m = s.nar();
  const std::vector<float> samples = engine_bench::tone_in_noise(kSamples);
  std::int32_t frames = 0;
  s.enc_ctx = ggml_init(ggml_init_params{32 * 1024 * 1024, nullptr, true});
  if (transcribe::granite_nar::mel_stack(*m.frontend, samples.data(), kSamples, s.n_threads, s.features, frames) !=
          TRANSCRIBE_OK ||
      s.enc_ctx == nullptr) {
    state.SkipWithError("front end failed");
    return;
  }
  transcribe::granite_nar::GraniteNarEncoderGraph g;
  transcribe::granite_nar::encoder(g, s.enc_ctx, m.weights, m.hparams, frames);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("encoder graph failed");
    return;
  }
  transcribe::granite_nar::set_encoder_inputs(g, m.hparams, s.features);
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
BENCHMARK(BM_GraniteNarEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// One decoder pass over the 300 audio embeddings of 30 s and 201 text slots. Arguments: threads.
void BM_GraniteNarDecoderPass(benchmark::State& state) {
  SessionPtr session = prepared_session(state);
  if (session == nullptr) return;
  auto& s = dynamic_cast<GraniteNarSession&>(*session);
  const GraniteNarModel& m = s.nar();
  const transcribe::granite_nar::GraniteNarHParams& h = m.hparams;
  const std::int32_t n_audio = kSamples / h.fe_hop_length / 2 / h.prj_downsample_rate;
  ggml_context* ctx = ggml_init(ggml_init_params{128 * 1024 * 1024, nullptr, true});
  transcribe::granite_nar::GraniteNarDecoderGraph g;
  if (ctx != nullptr) transcribe::granite_nar::decoder(g, ctx, m.weights, h, n_audio, kTextSlots);
  ggml_backend_sched_reset(s.sched);
  if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    state.SkipWithError("decoder graph failed");
    if (ctx != nullptr) ggml_free(ctx);
    return;
  }
  const std::vector<float> audio =
      test_whisper::random_values(static_cast<std::size_t>(n_audio) * static_cast<std::size_t>(h.dec_hidden), 5, 0.5f);
  std::vector<std::int32_t> slots;
  std::vector<std::int32_t> hypothesis(static_cast<std::size_t>(kTextSlots / 2));
  for (std::size_t i = 0; i < hypothesis.size(); ++i) hypothesis[i] = static_cast<std::int32_t>(300 + i);
  transcribe::granite_nar::text_slots(hypothesis, h.eos_id, slots);
  std::vector<std::int32_t> positions(static_cast<std::size_t>(g.n_total));
  for (std::int32_t i = 0; i < g.n_total; ++i) positions[static_cast<std::size_t>(i)] = i;
  ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.text_ids, slots.data(), 0, ggml_nbytes(g.text_ids));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
  transcribe::transcribe_set_n_threads(s.sched, s.n_threads);
  double total_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
      state.SkipWithError("decoder compute failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total_s += seconds;
  }
  ggml_free(ctx);
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["ms_per_token"] = 1000.0 * total_s / static_cast<double>(state.iterations()) / kTextSlots;
}
BENCHMARK(BM_GraniteNarDecoderPass)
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
