/*
 * Turns a meeting id into its folder path and tells real folders from links. An id is first
 * trimmed and checked so that it can name just one direct child of the meetings folder; then
 * meeting_dir looks for a link in that place before it gives out the path. The helpers at the end
 * ask the disk without throwing, through error codes.
 */
#include "desktop/meeting/model/meeting_paths.h"

#include "core/paths/app_paths.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

constexpr std::size_t kMaxMeetingIdBytes = 128;

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> validate_meeting_id(std::string_view id) {
  std::string_view trimmed = support::trim(id);
  // The limit counts bytes after trimming. As a dot is not an id byte, "..", "a.b" and the digests
  // folder's own name are all turned down.
  if (trimmed.empty() || trimmed.size() > kMaxMeetingIdBytes) return std::nullopt;
  for (char c : trimmed) {
    if (!is_id_byte(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::vector<std::string> meeting_audio_asset_patterns() {
  std::vector<std::string> patterns;
  for (std::string_view name : kMeetingAudioFiles) {
    patterns.push_back(std::string(kMeetingsFolderName) + "/*/" + std::string(name));
  }
  return patterns;
}

std::filesystem::path meetings_dir(const core::FolderProvider& folders) {
  return core::app_data_dir(folders) / kMeetingsFolderName;
}

support::Result<std::filesystem::path> meeting_dir(const core::FolderProvider& folders, std::string_view meeting_id) {
  std::optional<std::string> id = validate_meeting_id(meeting_id);
  if (!id) return std::unexpected(std::string("invalid meeting id"));
  const std::filesystem::path meetings = meetings_dir(folders);
  // Returns early with the link error; the path below is built from the trimmed id, the same one
  // that was checked.
  TRY(refuse_linked_meeting(meetings, *id));
  return meetings / *id;
}

support::Result<void> refuse_linked_meeting(const std::filesystem::path& meetings_folder, std::string_view meeting_id) {
  std::optional<std::string> id = validate_meeting_id(meeting_id);
  // Reading or writing through a link here would reach files outside the app-data folder.
  if (id && is_link(meetings_folder / *id)) {
    return std::unexpected(std::string("meeting folder is a link, not a folder: ") + *id);
  }
  return support::ok();
}

bool is_own_meeting_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // symlink_status looks at the entry itself, where status would follow a link and report its
  // target as a directory. A missing folder gives false.
  return std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)) && !error;
}

bool is_link(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(folder, error));
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Comparing the text first lets "a/./b" match "a/b" even when neither exists; equivalent needs
  // the disk, and an error there counts as different.
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace hesk::meeting
