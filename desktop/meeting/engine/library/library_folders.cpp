#include "desktop/meeting/engine/library/library_folders.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/intelligence/cached_intelligence.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

std::vector<LibraryFolder> library_folders(const fs::path& meetings_folder) {
  std::vector<LibraryFolder> out;
  std::error_code error;
  fs::directory_iterator it(meetings_folder, error);
  if (error) return out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    // A link is never listed, whatever it points at: the program makes its meeting folders
    // itself, and one planted here would lead every reader and writer outside the app data.
    const fs::file_status status = it->symlink_status(entry_error);
    if (entry_error || !fs::is_directory(status)) continue;
    std::string name = it->path().filename().string();
    if (!support::is_valid_utf8(name)) continue;
    // The name must be the id itself: one that only trims to an id would name another folder.
    const std::optional<std::string> id = validate_meeting_id(name);
    if (!id || *id != name) continue;
    out.push_back({std::move(name), it->path()});
  }
  return out;
}

std::optional<std::string> active_meeting_id(MeetingEngineState& state) {
  auto session = state.session.lock();
  if (session.poisoned() || !*session) return std::nullopt;
  return (*session)->meeting_id;
}

bool has_local_files(const fs::path& folder) {
  for (std::string_view name : kMeetingAudioFileNames) {
    std::error_code error;
    if (fs::is_regular_file(folder / name, error)) return true;
  }
  // A transcript text alone is the meeting too: the sweep keeps such a folder, so it is listed.
  return meeting_has_completed_transcript(folder) || has_transcript_text(folder) > 0;
}

MinutesFacts minutes_facts(const fs::path& folder) {
  MinutesFacts facts;
  support::Result<std::optional<MeetingIntelligenceResult>> cached = load_cached_meeting_intelligence(folder);
  if (!cached || !*cached) return facts;
  const MeetingIntelligenceResult& result = **cached;
  facts.has_intelligence = true;
  const std::string_view title = support::trim(result.title);
  if (!title.empty()) facts.title = std::string(title);
  facts.tags = result.tags;
  facts.action_count = result.action_items.size();
  facts.decision_count = result.decisions.size();
  return facts;
}

std::vector<std::string> without_dismissed_tags(std::vector<std::string> tags,
                                                const std::vector<std::string>& dismissed) {
  std::erase_if(tags, [&](const std::string& tag) {
    return std::any_of(dismissed.begin(), dismissed.end(),
                       [&](const std::string& gone) { return support::eq_ignore_ascii_case(tag, gone); });
  });
  return tags;
}

}  // namespace hesk::meeting
