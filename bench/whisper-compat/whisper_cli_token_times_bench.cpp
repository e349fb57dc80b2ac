// whisper-cli on a three-minute WAV with a base-sized random model (d_model 512, 6 + 6 layers,
// 51864 ids, F16), greedy without fallback ("-bs 1 -nf"): "-ojf", which turns token times on
// and lists the tokens, against "-oj", the same run without either. The target is that token
// times add under 5 % to the run; compare the two rows' wall times (three repetitions each, as a
// busy machine moves single runs by more than that). The third row times the token-time stage
// alone on the segments of one decoding of the same audio (the envelope of the whole input, then
// the estimate and the edge move of every segment), a figure a busy machine barely moves. The
// audio alternates speech-like bursts with pauses, so the token edges have quiet audio to move
// over.

#include <benchmark/benchmark.h>

#include "whisper-compat/cli/cli_run.h"
#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/segments.h"
#include "whisper-compat/detail/token_energy.h"

#include "asr-core/wav_decode.h"

#include "bench/common/scratch_folder.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr int kSeconds = 180;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("whisper-cli-bench");
  return dir;
}

std::string model_path() {
  const std::filesystem::path path = bench_dir() / "ggml-base-random.bin";
  if (!std::filesystem::exists(path)) {
    test_whisper::Geometry g = test_whisper::base_sized_geometry(GGML_TYPE_F16);
    g.n_vocab = 51864;
    test_whisper::LegacyFile file = test_whisper::legacy_from(test_whisper::make_tiny_whisper(g));
    file.vocab.resize(50257);
    for (std::size_t i = 26; i < file.vocab.size(); ++i) {
      file.vocab[i] = " t" + std::to_string(i);
    }
    file.vocab[50256] = "<|endoftext|>";
    test_whisper::write_bytes_to(path.string(), test_whisper::legacy_bytes(file));
  }
  return path.string();
}

// 16-bit mono 16 kHz: 1.5 s of gliding tones, then 0.5 s of silence, over and over.
std::string wav_path() {
  const std::filesystem::path path = bench_dir() / "three-minutes.wav";
  if (std::filesystem::exists(path)) {
    return path.string();
  }
  const std::size_t n = static_cast<std::size_t>(kSeconds) * 16000;
  std::string bytes = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  auto u16 = [&](std::uint16_t v) {
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>(v >> 8));
  };
  u32(static_cast<std::uint32_t>(36 + n * 2));
  bytes += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  bytes += "data";
  u32(static_cast<std::uint32_t>(n * 2));
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const bool speaking = std::fmod(t, 2.0) < 1.5;
    const double v = speaking ? 0.3 * std::sin(2.0 * std::numbers::pi * (180.0 + 40.0 * std::fmod(t, 2.0)) * t) : 0.0;
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0))));
  }
  test_whisper::write_bytes_to(path.string(), bytes);
  return path.string();
}

void run_tool(benchmark::State& state, const char* json_flag) {
  const std::string model = model_path();
  const std::string wav = wav_path();
  const std::string prefix = (bench_dir() / json_flag).string();
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    const int status = whisper_cli::run_cli(
        {"whisper-cli", "-m", model, "-f", wav, json_flag, "-of", prefix, "-np", "-bs", "1", "-nf", "-t", "4"}, sink,
        sink);
    if (status != 0) {
      state.SkipWithError("whisper-cli failed");
    }
  }
  std::fclose(sink);
  state.counters["audio_s"] = kSeconds;
}

void BM_CliJsonWithTokenTimes(benchmark::State& state) { run_tool(state, "-ojf"); }
void BM_CliJsonWithoutTokenTimes(benchmark::State& state) { run_tool(state, "-oj"); }

void BM_TokenTimesAlone(benchmark::State& state) {
  std::ifstream in(wav_path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto samples = asr_core::decode_wav_samples(bytes);
  whisper_context* ctx = whisper_init_from_file_with_params(model_path().c_str(), whisper_context_default_params());
  if (!samples.has_value() || ctx == nullptr) {
    state.SkipWithError("model or audio could not be read");
    whisper_free(ctx);
    return;
  }
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.temperature_inc = 0.0f;
  p.n_threads = 4;
  p.print_progress = false;
  p.token_timestamps = true;
  if (whisper_full(ctx, p, samples->data(), static_cast<int>(samples->size())) != 0) {
    state.SkipWithError("whisper_full failed");
    whisper_free(ctx);
    return;
  }
  whisper_state& ws = *ctx->state;
  const std::vector<whisper_compat::Segment> decoded = ws.segments;
  std::size_t n_tokens = 0;
  for (auto _ : state) {
    ws.energy = whisper_compat::energy_envelope(samples->data(), static_cast<int>(samples->size()));
    ws.tt_begin = 0;
    ws.tt_last = 0;
    ws.tt_last_tid = 0;
    n_tokens = 0;
    for (whisper_compat::Segment segment : decoded) {
      whisper_compat::time_tokens(*ctx, ws, segment, p.thold_pt, p.thold_ptsum);
      n_tokens += segment.tokens.size();
      benchmark::DoNotOptimize(segment.tokens.data());
    }
  }
  state.counters["segments"] = static_cast<double>(decoded.size());
  state.counters["tokens"] = static_cast<double>(n_tokens);
  whisper_free(ctx);
}

BENCHMARK(BM_CliJsonWithoutTokenTimes)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliJsonWithTokenTimes)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TokenTimesAlone)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::filesystem::create_directories(bench_dir());
  // Model and audio are written before the first row, so neither row pays for them.
  model_path();
  wav_path();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
