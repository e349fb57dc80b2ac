// whisper_full against the engine's own run on 30 s of audio with a base-sized random model
// (d_model 512, 6 + 6 layers, 51864 ids, F16), written by the bench as a legacy file. Each row
// reports the stage times of its own run: load, mel, encode and decode in milliseconds (the
// cross-attention rows count as decode on both sides) and, for the layer, the decode time per
// decoder pass, so its overhead over the engine reads from the encode and per-token decode
// figures of the two rows at the same thread count. The random model does not stop by itself:
// the layer decodes 220 tokens per window, the engine 256. Greedy decoding, no fallback,
// timestamps on, as whisper-cli runs it with "-bs 1 -nf". peak_rss_mib is the process's peak
// resident size during the call (the loaded model included). The beam row decodes the same with five
// beams ("-bs 5 -nf", whisper-cli's default beam): its decode time covers every step of all five.

#include <benchmark/benchmark.h>

#include "whisper-compat/detail/context.h"
#include "whisper-compat/include/whisper.h"

#include "bench/common/peak_rss.h"
#include "bench/common/random_whisper_model.h"
#include "speech-engine/families/whisper/whisper_run_ext.h"
#include "speech-engine/include/transcribe.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 30;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("whisper-full-bench");
  return dir;
}

const std::string& model_path() {
  static const std::string path = bench::write_random_whisper_model(test_whisper::base_sized_geometry(GGML_TYPE_F16),
                                                                    bench_dir() / "ggml-base-random.bin");
  return path;
}

std::vector<float> audio() {
  std::vector<float> pcm(static_cast<std::size_t>(kSeconds) * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (220.0 + 20.0 * t) * t));
  }
  return pcm;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run_whisper_full(benchmark::State& state, whisper_sampling_strategy strategy) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<float> pcm = audio();
  for (auto _ : state) {
    const auto load_start = std::chrono::steady_clock::now();
    whisper_context_params cparams = whisper_context_default_params();
    whisper_context* ctx = whisper_init_from_file_with_params(model_path().c_str(), cparams);
    const double load_ms = ms_since(load_start);
    if (ctx == nullptr) {
      state.SkipWithError("model could not be loaded");
      return;
    }
    whisper_full_params p = whisper_full_default_params(strategy);
    p.n_threads = threads;
    p.temperature_inc = 0.0f;
    p.print_progress = false;
    bench::restart_peak_rss();
    if (whisper_full(ctx, p, pcm.data(), static_cast<int>(pcm.size())) != 0) {
      state.SkipWithError("whisper_full failed");
    }
    state.counters["peak_rss_mib"] = bench::peak_rss_mib();
    const whisper_compat::Timings& t = ctx->state->timings;
    state.counters["load_ms"] = load_ms;
    state.counters["mel_ms"] = static_cast<double>(t.mel_us) / 1000.0;
    state.counters["encode_ms"] = static_cast<double>(t.encode_us) / 1000.0;
    state.counters["decode_ms"] = static_cast<double>(t.decode_us) / 1000.0;
    state.counters["decode_ms_per_pass"] = t.n_decode > 0 ? static_cast<double>(t.decode_us) / 1000.0 / t.n_decode : 0;
    state.counters["threads"] = threads;
    whisper_free(ctx);
  }
}

void BM_WhisperFull(benchmark::State& state) { run_whisper_full(state, WHISPER_SAMPLING_GREEDY); }

void BM_WhisperFullBeam(benchmark::State& state) { run_whisper_full(state, WHISPER_SAMPLING_BEAM_SEARCH); }

void BM_EngineRun(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::vector<float> pcm = audio();
  for (auto _ : state) {
    transcribe_model* model = nullptr;
    const auto load_start = std::chrono::steady_clock::now();
    if (transcribe_model_load_file(model_path().c_str(), nullptr, &model) != TRANSCRIBE_OK) {
      state.SkipWithError("model could not be loaded");
      return;
    }
    const double load_ms = ms_since(load_start);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    transcribe_session_init(model, &sp, &session);
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.ext = &ext;
    if (session == nullptr || transcribe_run(session, pcm.data(), static_cast<std::int32_t>(pcm.size()), &rp) != 0) {
      state.SkipWithError("transcribe_run failed");
    }
    transcribe_timings timings;
    transcribe_timings_init(&timings);
    transcribe_result_timings(session, &timings);
    state.counters["load_ms"] = load_ms;
    state.counters["mel_ms"] = timings.frontend_ms;
    state.counters["encode_ms"] = timings.encode_ms;
    state.counters["decode_ms"] = timings.decode_ms;
    state.counters["threads"] = threads;
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
}

BENCHMARK(BM_WhisperFull)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhisperFullBeam)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRun)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The first load of a process pays one-time set-up and a cold file; neither row should carry it.
  transcribe_model* warm = nullptr;
  if (transcribe_model_load_file(model_path().c_str(), nullptr, &warm) == TRANSCRIBE_OK) {
    transcribe_model_free(warm);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
