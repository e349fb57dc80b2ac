/*
 * Deletes the meeting folders in which nothing speaks for keeping them. Each folder is tested
 * first against the user's own choices and files, then against the minutes and the transcript, and
 * its audio is measured only when all of those came up empty. The capture session is read once
 * before the walk and again just before a removal, because the tests in between take time and a
 * recording may have begun.
 */
#include "desktop/meeting/engine/library/empty_meetings.h"

#include <system_error>

#include "desktop/meeting/engine/library/library_folders.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/meeting_overrides_store.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/wav_peak_amplitude.h"
#include "desktop/meeting/model/intelligence_result.h"
#include "desktop/meeting/model/track_wav_repair.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWordsWorthKeeping = 5;

bool holds_file(const fs::path& folder, std::string_view name) {
  std::error_code error;
  return fs::is_regular_file(folder / name, error);
}

bool has_speech(const fs::path& folder) {
  for (std::string_view name : kMeetingAudioFileNames) {
    const fs::path wav = folder / name;
    if (!holds_file(folder, name)) continue;
    (void)repair_wav_header(wav);  // a capture cut short reads as empty until repaired
    // A track that gives no summary does not settle the matter; the next file name is tried.
    if (std::optional<TrackSummary> track = wav_peak_amplitude(wav); track && track_passes_rms_gate(*track))
      return true;
  }
  return false;
}

bool worth_keeping(const fs::path& folder, const MeetingOverride& choice) {
  if (choice.favorite || choice.title) return true;
  if (holds_file(folder, kMeetingIntelligenceFileName)) return true;
  for (std::string_view name : kMeetingUserFileNames) {
    if (holds_file(folder, name)) return true;
  }
  // Four words fall through to the audio check, five keep the folder without it.
  if (has_transcript_text(folder) >= kWordsWorthKeeping) return true;
  return has_speech(folder);
}

// Doubt keeps the folder: a time that cannot be read counts as changed, and so does one equal to
// the start, since a coarse file clock can give a later write the same stamp.
bool changed_since(const fs::path& folder, fs::file_time_type began) {
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(folder, error);
  return error || written >= began;
}

}  // namespace

std::size_t clear_empty_meetings(MeetingEngineState& state, const fs::path& meetings_folder,
                                 const MeetingOverrides& overrides) {
  const fs::file_time_type began = fs::file_time_type::clock::now();
  const std::optional<std::string> active_at_start = active_meeting_id(state);
  std::size_t removed = 0;
  for (const LibraryFolder& folder : library_folders(meetings_folder)) {
    // Without a session the optional is empty and equals no id, so nothing is skipped here.
    if (active_at_start == folder.id) continue;
    if (worth_keeping(folder.path, meeting_override_of(overrides, folder.id))) continue;
    if (active_meeting_id(state) == folder.id || changed_since(folder.path, began)) continue;
    std::error_code error;
    // A link to a folder elsewhere goes as a link; what it points at is left alone.
    if (fs::remove_all(folder.path, error) != static_cast<std::uintmax_t>(-1) && !error) ++removed;
  }
  return removed;
}

}  // namespace hesk::meeting
