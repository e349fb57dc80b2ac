// The encoder of a tiny-sized random whisper model (d_model 384, 6 heads, 4 + 4 layers, 1500
// positions, F16 matrices) on the Vulkan device, for 30 s of audio: one encoder window, the mel
// already computed. Run with TOLVANE_TEST_VULKAN_SOFTWARE_DEVICE=1 (and LP_NUM_THREADS=7) to take
// Mesa's software device. Attention unfused and fused (flash_attn_ext); the row on the CPU, at the
// same thread count, is the comparison.

#include <benchmark/benchmark.h>

#include "whisper-compat/detail/context.h"
#include "whisper-compat/detail/network.h"
#include "whisper-compat/include/whisper.h"

#include "bench/common/random_whisper_model.h"
#include "bench/common/scratch_folder.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

namespace {

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = bench::process_bench_dir("whisper-vulkan-bench");
  return dir;
}

const std::string& model_path() {
  static const std::string path = [] {
    const std::filesystem::path& dir = bench_dir();
    std::filesystem::create_directories(dir);
    return bench::write_random_whisper_model(test_whisper::tiny_sized_geometry(GGML_TYPE_F16),
                                             dir / "ggml-tiny-random.bin");
  }();
  return path;
}

void BM_WhisperTinyEncoder(benchmark::State& state, bool use_gpu, bool flash_attn) {
  constexpr int kThreads = 7;
  std::vector<float> pcm(30 * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (220.0 + 20.0 * t) * t));
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = flash_attn;
  whisper_context* ctx = whisper_init_from_file_with_params(model_path().c_str(), params);
  if (ctx == nullptr) {
    state.SkipWithError("model could not be loaded");
    return;
  }
  whisper_state& ws = *ctx->state;
  whisper_compat::set_threads(ws, kThreads);
  if (!whisper_compat::compute_mel(*ctx, ws, pcm.data(), static_cast<int>(pcm.size()), kThreads)) {
    state.SkipWithError("mel failed");
  } else {
    for (auto _ : state) {
      if (!whisper_compat::encode_window(*ctx, ws, 0, ctx->header.n_audio_ctx, 1)) {
        state.SkipWithError("encoder failed");
        break;
      }
    }
  }
  whisper_free(ctx);
}

BENCHMARK_CAPTURE(BM_WhisperTinyEncoder, vulkan, true, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WhisperTinyEncoder, vulkan_flash_attn, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WhisperTinyEncoder, cpu, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return bench::run_benchmarks_then_remove(argc, argv, bench_dir()); }
