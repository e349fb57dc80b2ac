// The two diagnostics commands that read the machine and the disk on the event-loop thread: a
// performance snapshot with the backend's pid known (target: under 5 ms) and the debug logs over
// three full tails (target: under 20 ms). Both run on the calling thread, as the dispatcher runs them.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/common/timed_runs.h"
#include "core/paths/app_paths.h"
#include "core/paths/fixed_folder_provider.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/fake/fake_backend_process.h"
#include "desktop/commands/install.h"
#include "desktop/commands/system/diagnostics_commands.h"
#include "desktop/shell/testing/app_fixture.h"
#include "platform/system_stats/linux/proc_system_stats.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace {

namespace fs = std::filesystem;
using support::json::Object;

struct Setup {
  hesk::shell::testing::AppFixture fixture;
  fs::path data;
  std::shared_ptr<hesk::core::FixedFolderProvider> folders = std::make_shared<hesk::core::FixedFolderProvider>();

  Setup() {
    std::string pattern = (fs::temp_directory_path() / "diagnostics-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    data = pattern;
    folders->local_app_data_folder = data;
    fs::path logs = hesk::core::logs_dir(*folders);
    fs::create_directories(logs);
    // Larger than the tail, with no start line in it: each tail reads its whole 240,000 bytes.
    std::string line = std::string(99, 'l') + "\n";
    for (const char* name : {"hesk.log", "backend.log", "crash-breadcrumbs.jsonl"}) {
      std::ofstream out(logs / name, std::ios::binary);
      for (int i = 0; i < 4000; ++i) out << line;
    }
    fixture.states->manage(hesk::commands::make_performance_state(std::make_unique<hesk::platform::ProcSystemStats>()));
    auto handles = std::make_shared<hesk::backend_client::BackendHandleState>();
    // The parent process stands for the backend: a real entry that lives as long as the run.
    *handles->handle.lock() = hesk::backend_client::BackendHandle::child(
        std::make_unique<hesk::backend_client::FakeBackendProcess>(
            static_cast<int>(::getppid()), hesk::backend_client::FakeBackendProcess::EndsOn::Terminate,
            support::process::ExitStatus::exited(0)),
        "http://127.0.0.1:1", "secret", fixture.clock);
    fixture.states->manage(handles);
    hesk::commands::install(fixture.app,
                            hesk::commands::CommandServices{folders, support::Env::hermetic(),
                                                            std::make_shared<hesk::platform::FakeUriOpener>()});
  }
  ~Setup() {
    fixture.shell->set_command_handler({});
    fs::remove_all(data);
  }
  void call(std::string_view name) {
    auto answer = fixture.shell->invoke("main", name, Object{})->answer();
    if (!answer || answer->rejected) std::abort();
    benchmark::DoNotOptimize(answer);
  }
};

Setup& setup() {
  static Setup* instance = new Setup();  // left for the process's end, as the program does
  return *instance;
}

void PerformanceSnapshotWithKnownBackend(benchmark::State& state) {
  for (auto _ : state) setup().call("get_performance_snapshot");
}

void DebugLogsOverThreeFullTails(benchmark::State& state) {
  for (auto _ : state) setup().call("get_debug_logs");
}

BENCHMARK(PerformanceSnapshotWithKnownBackend)->Unit(benchmark::kMicrosecond);
BENCHMARK(DebugLogsOverThreeFullTails)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto timed = bench::run_timed_benchmarks(argc, argv);
  if (!timed) return 1;
  const bench::Times& times = *timed;
  auto report = [&](const char* name, const char* label, double target_us) {
    auto found = times.find(name);
    if (found == times.end()) return;
    std::printf("%s : %10.1f us  (target: under %.0f us) %s\n", label, found->second, target_us,
                found->second < target_us ? "OK" : "OVER TARGET");
  };
  std::printf("\n");
  report("PerformanceSnapshotWithKnownBackend", "performance snapshot", 5000);
  report("DebugLogsOverThreeFullTails", "debug logs, full tails", 20000);
  return 0;
}
