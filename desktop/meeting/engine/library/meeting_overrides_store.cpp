/*
 * Loads and saves one map of per-meeting overrides as a single file. Since a save replaces the
 * file with exactly the map it is given, a caller has to load, change its entry and save the
 * result; entries missing from the map are lost. Loading falls back to an empty map on bad input,
 * while saving reports its failures.
 */
#include "desktop/meeting/engine/library/meeting_overrides_store.h"

#include <string>
#include <system_error>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/model/file_text.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// Moves the unparsable file out of the way within its folder; it is logged either way.
void back_up_corrupt_overrides(const fs::path& file, const std::string& parse_error, const support::Clock& clock) {
  fs::path backup = file;
  // Only the part from the last dot is swapped: at clock time 1000, ".user-overrides.json" becomes
  // ".user-overrides.corrupt-1000". The time keeps backups made at different moments apart.
  backup.replace_extension("corrupt-" + std::to_string(now_unix_ms(clock)));
  std::error_code error;
  fs::rename(file, backup, error);
  // A failed rename leaves the file where it was, and the load still returns an empty map.
  if (error) {
    support::log::error(kMeetingEngineLog, "[meeting_engine] failed to back up corrupt overrides file",
                        {{"error", error.message()}});
    return;
  }
  support::log::error(kMeetingEngineLog, "[meeting_engine] meeting overrides file was corrupt; backed up and reset",
                      {{"error", parse_error}, {"backup", support::from_utf8_lossy(backup.native())}});
}

}  // namespace

fs::path meeting_overrides_path(const core::FolderProvider& folders) {
  return meetings_dir(folders) / kMeetingOverridesFileName;
}

MeetingOverrides load_meeting_overrides(const core::FolderProvider& folders, const support::Clock& clock) {
  const fs::path file = meeting_overrides_path(folders);
  std::optional<std::string> text = read_file_text(file);
  // These cases return before the parse, so such a file is never renamed as corrupt.
  if (!text || !support::is_valid_utf8(*text) || support::trim_ascii(*text).empty()) return {};
  auto overrides = read_meeting_overrides(*text);
  if (!overrides) {
    back_up_corrupt_overrides(file, overrides.error(), clock);
    return {};
  }
  return std::move(*overrides);
}

MeetingOverride meeting_override_of(const MeetingOverrides& overrides, std::string_view meeting_id) {
  auto entry = overrides.find(std::string(meeting_id));
  // Returns a copy, so the result stays valid when the map changes later.
  return entry == overrides.end() ? MeetingOverride{} : entry->second;
}

support::Result<void> save_meeting_overrides(const core::FolderProvider& folders, const MeetingOverrides& overrides) {
  std::error_code error;
  // Creates the folder on a first save; one that already exists is no error.
  fs::create_directories(meetings_dir(folders), error);
  if (error) return std::unexpected("failed to create meetings dir: " + error.message());
  // The encoder cannot fail: text that is not UTF-8 is written with U+FFFD in its place.
  auto written = support::write_file_atomic(meeting_overrides_path(folders), encode_meeting_overrides(overrides));
  if (!written) return std::unexpected("failed to write overrides: " + written.error().message());
  return {};
}

}  // namespace hesk::meeting
