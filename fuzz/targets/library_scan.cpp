// The library scan's transcript readers over a meeting folder holding one transcript file: the
// first byte picks which of the JSON and text names it has, the rest is its content. A scan that
// finds the meeting has a transcript or audio, follows no audio hint out of the meetings folder,
// and gives well-formed segments (a JSON file's in time order); an error names the file it could not take.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "core/paths/fixed_folder_provider.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/meeting_engine_state.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kNames[] = {
    "meeting.transcript.final.json", "meeting.transcript.json",       "meeting.merged.transcript.json",
    "mic.transcript.json",           "system.transcript.json",        "meeting.transcript.final.txt",
    "meeting.transcript.txt",        "meeting.merged.transcript.txt", "mic.transcript.txt",
    "system.transcript.txt"};

struct ScanAppData {
  tolvane_fuzz::ScratchFolder root;
  std::shared_ptr<hesk::core::FixedFolderProvider> folders = std::make_shared<hesk::core::FixedFolderProvider>();
  fs::path meetings = root.path() / "meetings";
  fs::path meeting = meetings / "m-1";

  ScanAppData() {
    folders->local_app_data_folder = root.path();
    // A recording beside the meeting, for hints to point at.
    fs::create_directories(meetings / "m-2");
    std::ofstream(meetings / "m-2" / "mic.wav") << "RIFF";
    std::ofstream(root.path() / "outside.wav") << "RIFF";
  }
};

}  // namespace

FUZZ_ENTRY(library_scan)(const std::uint8_t* data, std::size_t size) {
  static ScanAppData app;
  if (size == 0) return 0;
  std::error_code ignored;
  fs::remove_all(app.meeting, ignored);
  fs::create_directories(app.meeting);
  const fs::path file = app.meeting / kNames[data[0] % std::size(kNames)];
  tolvane_fuzz::write_file(file, tolvane_fuzz::as_text(data + 1, size - 1));
  (void)hesk::meeting::has_transcript_text(app.meeting);
  hesk::meeting::MeetingEngineState state;
  const auto scanned = hesk::meeting::scan_local_meetings(state, *app.folders, "m-1");
  if (!scanned) {
    FUZZ_CHECK(scanned.error().find(file.string()) != std::string::npos);
    return 0;
  }
  if (!scanned->has_value()) return 0;
  const auto& artifacts = **scanned;
  FUZZ_CHECK(artifacts.meeting_id == "m-1");
  FUZZ_CHECK(!artifacts.transcript.empty() || artifacts.audio_path.has_value());
  if (artifacts.audio_path) {
    const fs::path audio = fs::weakly_canonical(*artifacts.audio_path);
    const fs::path inside = fs::weakly_canonical(app.meetings);
    FUZZ_CHECK(audio.string().starts_with(inside.string() + "/"));
  }
  const bool from_json = data[0] % std::size(kNames) < 5;
  for (std::size_t i = 0; i < artifacts.segments.size(); ++i) {
    const auto& segment = artifacts.segments[i];
    FUZZ_CHECK(segment.end_ms >= segment.start_ms);
    FUZZ_CHECK(!segment.text.empty());
    if (from_json && i > 0) FUZZ_CHECK(artifacts.segments[i - 1].start_ms <= segment.start_ms);
  }
  return 0;
}
