// build_app_snapshot under the SharedApp lock plus app_state_payload, the work behind every
// "app-state" event and state command; it reads desktop_prefs.json each time, so the read alone
// is measured beside it. Target: under 200 us.

#include <benchmark/benchmark.h>

#include "bench/common/timed_runs.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/testing/app_fixture.h"

namespace {

using namespace hesk;

// Both benchmarks run against this one state. Members initialize in declaration order before the
// constructor body runs, so the body can point folders at the temporary folder and save the
// preferences there for the timed code to read back.
struct Setup {
  Setup() {
    folders->local_app_data_folder = temp.path();
    core::DesktopPrefs prefs;
    prefs.message_polish_mode = true;
    (void)core::save_prefs(*folders, prefs);
    fixture.states->manage(sessions);
    *sessions->current_id.lock() = "3f6c1d2e-5a4b-4c3d-9e8f-7a6b5c4d3e2f";
    // This guard lives to the end of the constructor, so the record is filled under its lock.
    auto record = shared.record.lock();
    record->phase = shell::AppPhase::recording;
    record->last_result =
        shell::ProcessSummary{"a transcript of a few words", "A transcript of a few words.", "gemma", 0.93, 412, 780};
  }
  core::testing::TempFolder temp;
  std::shared_ptr<core::FixedFolderProvider> folders = std::make_shared<core::FixedFolderProvider>();
  shell::testing::AppFixture fixture;
  std::shared_ptr<shell::RecordingSessionState> sessions = std::make_shared<shell::RecordingSessionState>();
  shell::SharedApp shared;
};

// Built on the first call and kept for the whole process; the pointer is never deleted, so no
// member is torn down at exit.
Setup& setup() {
  static Setup* instance = new Setup;
  return *instance;
}

// Fetching the setup before the loop keeps its construction out of the timing; each iteration pays
// for the lock, the snapshot and the payload.
void SnapshotAndPayload(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    shell::AppSnapshot snapshot;
    {
      // The inner braces release the guard before the payload is built, so the lock covers the
      // snapshot alone.
      auto guard = shell::lock_shared_app(s.shared, "bench");
      snapshot = shell::build_app_snapshot(*guard, *s.folders);
    }
    shell::AppSnapshot payload = shell::app_state_payload(s.fixture.app, snapshot);
    benchmark::DoNotOptimize(payload);
  }
}

void PreferencesReadOnly(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(core::load_prefs(*s.folders));
}

BENCHMARK(SnapshotAndPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK(PreferencesReadOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;

  // The keys must match the registered function names exactly, or the lookup finds nothing.
  auto ours = times.find("SnapshotAndPayload");
  auto read = times.find("PreferencesReadOnly");
  // If either row is missing, for instance after a benchmark filter, the table is skipped and the
  // exit code is still 0.
  if (ours != times.end() && read != times.end()) {
    std::printf("\napp-state snapshot while recording:\n");
    // The comparison is strict and uses the unrounded time: 199.996 prints as 200.00 with OK,
    // while exactly 200 is OVER TARGET. A missed target changes only this text, not the exit code.
    std::printf("  snapshot + payload   : %8.2f us  (target: under 200 us) %s\n", ours->second,
                ours->second < 200.0 ? "OK" : "OVER TARGET");
    std::printf("  preferences read     : %8.2f us\n", read->second);
  }
  return 0;
}
