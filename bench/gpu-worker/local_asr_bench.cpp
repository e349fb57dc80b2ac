// End-to-end local transcription of a 10 s WAV on a base-sized random model through the router:
// once on the in-process thread and once through the worker program (its fake-GPU build, which
// decodes on the processor like the in-process path), so the difference is what the process
// boundary costs: frames over the pipes, the copies and the scheduling. The target is under
// 30 ms added. Both paths are prewarmed before timing and decode with one greedy pass.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "desktop/stt/local_asr_router.h"
#include "testing/whisper_models/legacy_writer.h"
#include "testing/whisper_models/tiny_whisper.h"
#include "whisper-compat/tests/compat_fixture.h"

namespace {

// Builds a random model, a generated tone and a router with stubbed decisions, then times
// route_local_asr on the same WAV bytes for both benchmarks. bench_dir and model_path fill
// function-local statics, so the directory and the model are made on first use and shared by later
// runs. run does the rest in a fixed order: start the slot, build the router on it, decode once
// untimed, then time the loop.
constexpr int kSeconds = 10;

// The process id in the name keeps two runs at the same time out of each other's files. The
// release subdirectory is made here because worker_context copies the worker into it.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / ("local-asr-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(path / "release");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }();
  return dir;
}

const std::string& model_path() {
  static const std::string path = [] {
    test_whisper::Geometry g = test_whisper::base_sized_geometry(GGML_TYPE_F16);
    g.n_vocab = 51864;
    test_whisper::LegacyFile file = test_whisper::legacy_from(test_whisper::make_tiny_whisper(g));
    file.vocab.resize(50257);
    // The loop also names entry 50256, so the end-of-text assignment has to follow it. Entries
    // below 26 stay as legacy_from left them.
    for (std::size_t i = 26; i < file.vocab.size(); ++i) file.vocab[i] = "t" + std::to_string(i);
    file.vocab[50256] = "<|endoftext|>";
    std::string out = (bench_dir() / "ggml-base-random.bin").string();
    test_whisper::write_bytes_to(out, test_whisper::legacy_bytes(file));
    return out;
  }();
  return path;
}

std::string wav() {
  std::vector<float> pcm(static_cast<std::size_t>(kSeconds) * 16000);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    double t = static_cast<double>(i) / 16000.0;
    // The phase is (220 + 20t)t, so the pitch rises at 40 Hz per second: 220 Hz at the start, 620
    // Hz after ten seconds.
    pcm[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * (220.0 + 20.0 * t) * t));
  }
  return compat_test::wav_bytes(pcm);
}

asr_core::DictationLocalAsrConfig config() {
  asr_core::DictationLocalAsrConfig config;
  config.model = model_path();
  config.language = "en";
  config.max_context_tokens = 64;
  config.no_fallback = true;
  return config;
}

hesk::stt::LocalAsrRouterDeps deps() {
  hesk::stt::LocalAsrRouterDeps deps;
  deps.has_avx2 = [] { return true; };
  deps.decode_config = [](std::string_view) { return support::Result<asr_core::DictationLocalAsrConfig>(config()); };
  // Random weights give meaningless text, so no transcript is called degenerate here.
  deps.is_degenerate_transcript = [](std::string_view) { return false; };
  return deps;
}

hesk::stt::WorkerClientContext worker_context(bool usable) {
  std::filesystem::path worker = bench_dir() / "release" / "tolvane-asr-gpu";
  // copy_file throws when the target exists, so a second call in the same process must skip the
  // copy.
  if (usable && !std::filesystem::exists(worker)) {
    std::filesystem::copy_file(TOLVANE_ASR_GPU_FAKE_GPU_PATH, worker);
    std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  }
  hesk::stt::WorkerClientContext context;
  // The program path only has to be a sibling of release: bin is never created and nothing is
  // placed there.
  std::filesystem::path exe = usable ? bench_dir() / "bin" / "hesk_desktop" : "/nonexistent/bin/hesk_desktop";
  context.current_exe = [exe] { return support::Result<std::filesystem::path>(exe); };
  return context;
}

void run(benchmark::State& state, bool through_worker) {
  hesk::stt::GpuWorkerSlot slot(worker_context(through_worker));
  slot.start();
  // Without this stop, a figure could be reported under the worker's name with no worker behind
  // it.
  if (through_worker && !slot.has_worker()) {
    state.SkipWithError("the worker did not start");
    return;
  }
  hesk::stt::InprocAsr inproc(support::Env::process(), support::real_clock(),
                              hesk::stt::InprocAsr::cpu_slot(support::Env::process()));
  hesk::stt::LocalAsrRouter router(deps(), slot, inproc);
  const std::string audio = wav();
  if (!router.route_local_asr(audio, "en")) {  // the load, paid before timing
    state.SkipWithError("the warm-up decode failed");
    return;
  }
  for (auto _ : state) {
    auto output = router.route_local_asr(audio, "en");
    if (!output) {
      state.SkipWithError(output.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(output->transcript);
  }
  slot.stop();
}

void BM_LocalAsrInProcess(benchmark::State& state) { run(state, false); }
void BM_LocalAsrThroughWorker(benchmark::State& state) { run(state, true); }

// Wall time is what counts, since CPU time of the benchmark thread would miss work done in the
// worker process.
BENCHMARK(BM_LocalAsrInProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LocalAsrThroughWorker)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
