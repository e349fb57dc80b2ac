// The meeting library's list over 500 meeting folders (each with a capture, minutes and a short
// transcript, a fifth with a title of the user's), and its search over 200 meetings whose
// transcripts are 50 KB each, the query's two words found near the end of every one, so each
// meeting is read, lower-cased and cut for a snippet. Targets: the list under 200 ms, the search
// under 100 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/timed_runs.h"
#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/library/meeting_listing.h"
#include "desktop/meeting/engine/library/meeting_search.h"
#include "desktop/meeting/model/meeting_paths.h"

namespace {

// Builds one meeting library on disk, the first time a benchmark asks for it, and times listing
// and searching it. Both benchmarks share that library, its title overrides and its list of
// searched meetings, and fetch them before the timed loop. Each run also compares the number of
// results with the number of meetings written, so a fast but incomplete answer is reported as an
// error. main prints each time against its own target.
constexpr int kListedMeetings = 500;
constexpr int kSearchedMeetings = 200;
constexpr std::size_t kTranscriptBytes = 50 * 1024;

// The pieces join into one JSON object. Neither it nor the titles contain the words of the query,
// so a search hit has to come from the transcript.
constexpr std::string_view kMinutes =
    R"({"status":"completed","provider":"p","model":"m","latency_ms":1,"transcript_source":"final",)"
    R"("title":"Weekly sync","tags":["planning","ops"],"summary":"We planned the quarter.",)"
    R"("action_items":[{"title":"Send the deck","assignee":"Ana"}],"decisions":[{"text":"Ship in June"}]})";

// The folder provider points into root, and the overrides and the searched list use the ids that
// name the meeting folders on disk, so all four have to be filled together.
struct Library {
  hesk::core::testing::TempFolder root;
  hesk::core::FixedFolderProvider folders;
  hesk::meeting::MeetingOverrides overrides;
  std::vector<hesk::meeting::MeetingSearchInput> searched;
};

// The filler line is 73 bytes and is added while the text stays below 51,200 - 64 = 51,136 bytes:
// 700 lines, 51,100 bytes. The 64 bytes held back leave room for the 40-byte closing line, which
// alone holds the query's words, for 51,140 in total.
std::string transcript_text() {
  std::string text;
  const std::string line = "[00:01 You] We went over the numbers for the launch and the hiring plan.\n";
  while (text.size() + line.size() < kTranscriptBytes - 64) text += line;
  return text + "[59:00 Ana] The Budget for Q3 is final.\n";
}

// Null means the temporary folder could not be made. The static keeps that result too, so a failed
// setup is not tried again.
const Library* library() {
  static const Library* made = []() -> const Library* {
    auto* lib = new Library();
    if (!lib->root.ok()) return nullptr;
    lib->folders.local_app_data_folder = lib->root.path();
    const std::filesystem::path meetings = hesk::meeting::meetings_dir(lib->folders);
    const std::string long_transcript = transcript_text();
    for (int i = 0; i < kListedMeetings; ++i) {
      const std::string id = "local-" + std::to_string(1'700'000'000'000LL + i * 60'000LL) + "-" + std::to_string(i);
      // The files are written by their path below root, so the full meeting path is cut back to
      // that first.
      const auto relative = std::filesystem::relative(meetings / id, lib->root.path());
      lib->root.write(relative / "mic.wav", std::string(44, '\0'));
      lib->root.write(relative / "meeting.ai.json", kMinutes);
      const bool searched = i < kSearchedMeetings;
      lib->root.write(relative / "meeting.transcript.txt", searched ? long_transcript : "a short meeting");
      if (searched) lib->searched.push_back({id, "Weekly sync"});
      // This renames 100 of the 500 meetings, 40 of them among the 200 that are searched.
      if (i % 5 == 0) lib->overrides[id].title = "Renamed " + std::to_string(i);
    }
    return lib;
  }();
  return made;
}

void BM_ListMeetings(benchmark::State& state) {
  const Library* lib = library();
  if (!lib) {
    state.SkipWithError("could not write the meeting folders");
    return;
  }
  const std::filesystem::path meetings = hesk::meeting::meetings_dir(lib->folders);
  for (auto _ : state) {
    auto rows = hesk::meeting::list_local_meetings(meetings, std::nullopt, lib->overrides);
    if (rows.size() != static_cast<std::size_t>(kListedMeetings)) state.SkipWithError("not every meeting listed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListMeetings)->Unit(benchmark::kMillisecond);

void BM_SearchMeetings(benchmark::State& state) {
  const Library* lib = library();
  if (!lib) {
    state.SkipWithError("could not write the meeting folders");
    return;
  }
  for (auto _ : state) {
    // The query is in lower case while the transcript says Budget and Q3, so finding every meeting
    // depends on the search ignoring case.
    auto hits = hesk::meeting::search_meetings(lib->folders, "budget q3", lib->searched, lib->overrides);
    if (hits.size() != static_cast<std::size_t>(kSearchedMeetings)) state.SkipWithError("not every meeting found");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchMeetings)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::optional<bench::Times> measured = bench::run_timed_benchmarks(argc, argv);
  if (!measured) return 1;
  const bench::Times& times = *measured;
  // A benchmark without a time loses only its own row. The labels passed in below spell out 500,
  // 200 and 50 KB, so they have to change with the constants.
  auto print = [&](const char* name, const char* label, double target) {
    auto found = times.find(name);
    if (found == times.end()) return;
    std::printf("  %-44s: %8.2f ms  (target: under %.0f ms) %s\n", label, found->second, target,
                found->second < target ? "OK" : "OVER TARGET");
  };
  std::printf("\nmeeting library:\n");
  print("BM_ListMeetings", "list of 500 meetings", 200.0);
  print("BM_SearchMeetings", "search of 200 meetings, 50 KB transcripts", 100.0);
  return 0;
}
