// The gigaam family on a model of the released geometry (64 mels, width 768, 16 blocks, F16
// weights, random values) over 30 s of audio:
//   - load and transcribe through the C interface, beside a plain read of the same file (target:
//     the load takes at most 1.5 times the read);
//   - the encoder with 1 and 4 threads and the decoder's time per emitted token, beside the
//     runtime's rate on a large F16 matrix product of the encoder's feed-forward shape measured in
//     the same run (target: the encoder's GFLOP/s, multiply-adds of the subsampling, projections,
//     feed-forward, convolution modules and attention counted twice, is at least half of the
//     matrix-product row with the same thread count).
// The thread rows take the batched road with one utterance: it is the road that applies a
// session's thread count.

#include <benchmark/benchmark.h>

#include "bench/speech-engine/engine_bench_support.h"

#include "speech-engine/families/gigaam/gigaam_model.h"
#include "testing/gigaam_models/tiny_gigaam.h"

#include "bench/common/scratch_folder.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using engine_bench::f16_matmul_rate;

constexpr std::int32_t kSamples = 30 * 16000;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("gigaam-bench");
  return dir;
}

const std::string& model_path() {
  static const std::string path = [] {
    std::filesystem::create_directories(bench_dir());
    const std::string out = (bench_dir() / "gigaam-rnnt.gguf").string();
    const test_gigaam::TinyGigaam weights = test_gigaam::make_tiny_gigaam(test_gigaam::full_sized_geometry());
    return test_gigaam::write_gigaam(out, weights) ? out : std::string();
  }();
  return path;
}

struct ModelFree {
  void operator()(transcribe_model* model) const noexcept { transcribe_model_free(model); }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelFree>;

ModelPtr load_model() {
  transcribe_model* loaded = nullptr;
  if (model_path().empty() || transcribe_model_load_file(model_path().c_str(), nullptr, &loaded) != TRANSCRIBE_OK) {
    return nullptr;
  }
  return ModelPtr(loaded);
}

std::vector<float> audio() {
  std::vector<float> samples(kSamples);
  const std::vector<float> noise = test_whisper::random_values(samples.size(), 7, 0.05f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0)) + noise[i];
  }
  return samples;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GigaamPlainRead(benchmark::State& state) {
  if (model_path().empty()) {
    state.SkipWithError("model could not be written");
    return;
  }
  std::vector<char> bytes(std::filesystem::file_size(model_path()));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::FILE* file = std::fopen(model_path().c_str(), "rb");
    const std::size_t read = file != nullptr ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
    if (file != nullptr) std::fclose(file);
    state.SetIterationTime(seconds_since(start));
    if (read != bytes.size()) {
      state.SkipWithError("short read");
      return;
    }
  }
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_GigaamPlainRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GigaamLoadAndTranscribe30s(benchmark::State& state) {
  ModelPtr warm = load_model();  // the file is in the page cache for every timed load
  if (!warm) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  warm.reset();
  const std::vector<float> samples = audio();
  double load_s = 0.0, run_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ModelPtr model = load_model();
    const double loaded = seconds_since(start);
    transcribe_session* session = nullptr;
    if (!model || transcribe_session_init(model.get(), nullptr, &session) != TRANSCRIBE_OK) {
      state.SkipWithError("load or session failed");
      return;
    }
    const transcribe_status status = transcribe_run(session, samples.data(), kSamples, nullptr);
    const double total = seconds_since(start);
    transcribe_session_free(session);
    if (status != TRANSCRIBE_OK) {
      state.SkipWithError("run failed");
      return;
    }
    state.SetIterationTime(total);
    load_s += loaded;
    run_s += total - loaded;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load_s * 1000.0 / n;
  state.counters["transcribe_ms"] = run_s * 1000.0 / n;
}
BENCHMARK(BM_GigaamLoadAndTranscribe30s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

double encoder_flops(const test_gigaam::Geometry& g, double mel_frames) {
  const double d = g.d_model;
  const double t1 = std::floor((mel_frames - 1) / 2) + 1;
  const double t = std::floor((mel_frames - 1) / 4) + 1;
  double macs = g.subs_kernel * g.n_mels * d * t1 + g.subs_kernel * d * d * t;
  const double per_block = 2.0 * 2.0 * d * g.d_ff * t                  // two feed-forward halves
                           + 4.0 * d * d * t                           // q, k, v, out
                           + 2.0 * t * t * d                           // scores and values
                           + 3.0 * d * d * t + g.conv_kernel * d * t;  // convolution module
  macs += g.n_layers * per_block;
  return 2.0 * macs;
}

// Arguments: threads.
void BM_GigaamEncoder30s(benchmark::State& state) {
  static ModelPtr model = load_model();
  if (!model) {
    state.SkipWithError("model could not be written or loaded");
    return;
  }
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  params.n_threads = static_cast<std::int32_t>(state.range(0));
  transcribe_session* raw = nullptr;
  if (transcribe_session_init(model.get(), &params, &raw) != TRANSCRIBE_OK) {
    state.SkipWithError("session could not be opened");
    return;
  }
  std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)> session(raw, &transcribe_session_free);
  const std::vector<float> samples = audio();
  const float* pcm[1] = {samples.data()};
  const std::int32_t counts[1] = {kSamples};
  transcribe_run_params run_params;
  transcribe_run_params_init(&run_params);
  std::int64_t decode_us = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    raw->batch_records.clear();
    if (raw->run_batch(pcm, counts, 1, run_params) != TRANSCRIBE_OK || raw->batch_records.size() != 1) {
      state.SkipWithError("run failed");
      break;
    }
    const auto& record = raw->batch_records[0];
    state.SetIterationTime(static_cast<double>(record.encode_us) * 1e-6);
    decode_us += record.decode_us;
    tokens += record.tokens.size();
  }
  const auto& s = dynamic_cast<const transcribe::gigaam::GigaamSession&>(*raw);
  const test_gigaam::Geometry g = test_gigaam::full_sized_geometry();
  const double mel_frames = static_cast<double>(s.mel.size()) / g.n_mels;
  state.counters["threads"] = static_cast<double>(state.range(0));
  state.counters["GFLOPS"] =
      benchmark::Counter(encoder_flops(g, mel_frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ms_per_token"] = tokens > 0 ? static_cast<double>(decode_us) / 1000.0 / tokens : 0.0;
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GigaamEncoder30s)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// The encoder's feed-forward shape over 30 s: an F16 [768, 3072] weight times 750 F32 frames.
BENCHMARK_CAPTURE(f16_matmul_rate, feed_forward, 768, 3072, 750)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks_then_remove(argc, argv, bench_dir()); }
