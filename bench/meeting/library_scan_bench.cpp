// The library scan without a meeting id over 300 meeting folders, none of the 50 newest holding a
// transcript or audio (only notes), so the scan visits every folder it may and finds nothing;
// the 250 older ones hold transcripts it must never reach. Beside it, the candidate list alone:
// the share that is listing and sorting the folder. Target: the scan under 30 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/common/timed_runs.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/meeting_dirs_in_use.h"
#include "desktop/meeting/model/meeting_paths.h"

namespace {

// Times a scan that has to come back empty, and the folder listing such a scan starts from. The
// folders are made once and shared, with modification times set by hand so that their order by age
// is known. The scan benchmark treats a hit as an error, which also catches a scan that goes
// further back than the newest folders. main prints both times together.
constexpr int kMeetingFolders = 300;
constexpr int kNewestWithoutTranscript = 50;

struct ScanLibrary {
  hesk::core::testing::TempFolder root;
  hesk::core::FixedFolderProvider folders;
};

// Returns null if the temporary folder could not be made or a folder's time could not be set; both
// benchmarks then skip with an error before they use the pointer.
const ScanLibrary* scan_library() {
  static const ScanLibrary* library = []() -> const ScanLibrary* {
    auto* made = new ScanLibrary();
    if (!made->root.ok()) return nullptr;
    made->folders.local_app_data_folder = made->root.path();
    const std::filesystem::path meetings = hesk::meeting::meetings_dir(made->folders);
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < kMeetingFolders; ++i) {
      const std::string id = "meeting-" + std::to_string(i);
      // Folders 250 to 299 are the newest; 0 to 249 get a transcript and would count as a find.
      const bool newest = i >= kMeetingFolders - kNewestWithoutTranscript;
      const auto relative = std::filesystem::relative(meetings / id, made->root.path());
      if (newest) {
        made->root.write(relative / "meeting.tags.json", R"({"tags":["weekly"]})");
      } else {
        made->root.write(relative / "meeting.transcript.txt", "[00:01 You] an older meeting");
      }
      std::error_code error;
      // The time is set after the file is written, because adding a file to a folder renews the
      // folder's own time. Folder 299 becomes 1 second old, folder 250 50 seconds, folder 249 51
      // and folder 0 300, so no two tie.
      std::filesystem::last_write_time(meetings / id, now - std::chrono::seconds(kMeetingFolders - i), error);
      // Without its set time a folder would keep the time of its creation, and an older one with a
      // transcript could pass for one of the newest.
      if (error) return nullptr;
    }
    return made;
  }();
  return library;
}

void BM_ScanWithoutIdNothingQualifies(benchmark::State& state) {
  const ScanLibrary* library = scan_library();
  if (!library) {
    state.SkipWithError("could not write the meeting folders");
    return;
  }
  hesk::meeting::MeetingEngineState engine;
  for (auto _ : state) {
    auto found = hesk::meeting::scan_local_meetings(engine, library->folders, std::nullopt);
    // The result has two layers: the outer one is empty when the scan failed, the inner one when
    // it found no meeting. Only a scan that succeeded and found nothing passes.
    if (!found || *found) state.SkipWithError("the scan should find nothing");
  }
}
BENCHMARK(BM_ScanWithoutIdNothingQualifies)->Unit(benchmark::kMillisecond);

void BM_CandidateFoldersOnly(benchmark::State& state) {
  const ScanLibrary* library = scan_library();
  if (!library) {
    state.SkipWithError("could not write the meeting folders");
    return;
  }
  hesk::meeting::MeetingEngineState engine;
  // The path is worked out before the loop, so the timed part is the listing call alone.
  const std::filesystem::path meetings = hesk::meeting::meetings_dir(library->folders);
  for (auto _ : state) {
    auto dirs = hesk::meeting::meeting_dirs_in_use(engine, meetings, std::nullopt);
    benchmark::DoNotOptimize(dirs);
  }
}
BENCHMARK(BM_CandidateFoldersOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  auto scan = times.find("BM_ScanWithoutIdNothingQualifies");
  auto list = times.find("BM_CandidateFoldersOnly");
  // The two times are only useful side by side, so nothing is printed unless both are there.
  // Missing the target does not change the exit status.
  if (scan != times.end() && list != times.end()) {
    std::printf("\nlibrary scan over %d meeting folders, none of the %d newest qualifying:\n", kMeetingFolders,
                kNewestWithoutTranscript);
    std::printf("  scan without an id   : %8.2f ms  (target: under 30 ms) %s\n", scan->second,
                scan->second < 30.0 ? "OK" : "OVER TARGET");
    std::printf("  candidate list alone : %8.2f ms\n", list->second);
  }
  return 0;
}
