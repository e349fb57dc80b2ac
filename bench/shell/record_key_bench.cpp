// What a record-key callback costs the keyboard hook's thread, which must return at once: the
// flag stores and the start of the press thread (one thread), or of the clean-up and release
// threads (two). The threads themselves run after the measured part and are waited for outside
// it. A bare thread start is measured beside them. Target: under 100 us per callback.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/timed_runs.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/hotkey_context.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/hotkeys/record_key.h"
#include "desktop/shell/testing/app_fixture.h"
#include "support/base/spawn_thread.h"

namespace {

using namespace hesk;

constexpr auto kThreadsEnd = std::chrono::seconds(10);

// A pipeline whose calls return at once, so the threads end quickly and nothing piles up.
class QuietPipeline final : public shell::DictationPipeline {
 public:
  void start_recording(std::shared_ptr<shell::SharedApp>, const shell::AppHandle&, bool) override {}
  void finish_recording(std::shared_ptr<shell::SharedApp>, const shell::AppHandle&,
                        std::shared_ptr<backend_client::BackendState>) override {}
  void run_mic_cleanup(std::shared_ptr<shell::SharedApp>, const shell::AppHandle&, std::string,
                       std::shared_ptr<backend_client::BackendState>) override {}
  void run_saved_audio_retry(const shell::AppHandle&, std::string, std::vector<std::uint8_t>,
                             std::shared_ptr<shell::SharedApp>, std::shared_ptr<backend_client::BackendState>,
                             std::optional<bool>, std::string) override {}
  void cache_failed_voice_action(const shell::AppHandle&, shell::FailedVoiceRun) override {}
  void store_last_polish_action(const shell::AppHandle&, shell::PolishedSelection) override {}
  void retry_latest_failed(const shell::AppHandle&) override {}
};

struct Setup {
  Setup() { fixture.states->manage<shell::DictationPipeline>(std::make_shared<QuietPipeline>()); }
  shell::testing::AppFixture fixture;
  std::shared_ptr<shell::SharedApp> shared = std::make_shared<shell::SharedApp>();
  shell::HotkeyContext context = shell::make_hotkey_context(fixture.app, shared);
};

void settle(benchmark::State& state) {
  state.PauseTiming();
  if (!shell::wait_for_hotkey_threads(kThreadsEnd)) state.SkipWithError("a hotkey thread did not end");
  shell::reset_hotkey_flags_for_tests();
  state.ResumeTiming();
}

void BM_RecordKeyPress(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    shell::on_record_key_press(setup.context);
    settle(state);
  }
}
BENCHMARK(BM_RecordKeyPress)->Unit(benchmark::kMicrosecond);

void BM_RecordKeyRelease(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    shell::on_record_key_release(setup.context);
    settle(state);
  }
}
BENCHMARK(BM_RecordKeyRelease)->Unit(benchmark::kMicrosecond);

void BM_BareThreadStart(benchmark::State& state) {
  for (auto _ : state) {
    support::ThreadHandle thread = support::spawn_thread("bare", [] {});
    state.PauseTiming();
    (void)thread.join();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareThreadStart)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto line = [&](const char* name, const char* label, bool targeted) {
    auto found = times.find(name);
    if (found == times.end()) return;
    std::printf("  %-22s: %8.2f us", label, found->second);
    if (targeted) std::printf("  (target: under 100 us) %s", found->second < 100.0 ? "OK" : "OVER TARGET");
    std::printf("\n");
  };
  std::printf("\nrecord-key callback on the hook thread:\n");
  line("BM_RecordKeyPress", "press (one thread)", true);
  line("BM_RecordKeyRelease", "release (two threads)", true);
  line("BM_BareThreadStart", "bare thread start", false);
  return 0;
}
