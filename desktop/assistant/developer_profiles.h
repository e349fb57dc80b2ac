#pragma once
// The developer problem mode's project profiles: the settings record with its list of projects,
// the file "developer_context_profiles.json" in the app-data folder that holds it, the clean-up
// and checks applied before the settings are shown or stored, and the two text operations that
// the checks and the project matching share. Nothing keeps the settings in memory: every reader
// loads the file afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::assistant {

inline constexpr std::string_view kDeveloperProfilesFileName = "developer_context_profiles.json";
inline constexpr std::string_view kDefaultCommandKey = "tray";
inline constexpr std::string_view kDefaultSourceType = "manual";
// Longest project description sent with a problem, in Unicode scalar values.
inline constexpr std::size_t kMaxProjectContextChars = 8000;

struct DeveloperProjectProfile {
  std::string id;
  std::string name;
  std::vector<std::string> aliases;
  std::string context;
  bool enabled = true;
  std::string source_type = std::string(kDefaultSourceType);
  std::int64_t updated_at = 0;  // Unix milliseconds

  friend bool operator==(const DeveloperProjectProfile&, const DeveloperProjectProfile&) = default;
  static support::json::RecordDescriptor<DeveloperProjectProfile> describe();
};

struct DeveloperSettings {
  bool enabled = false;
  std::string command_key = std::string(kDefaultCommandKey);
  std::vector<DeveloperProjectProfile> profiles;

  friend bool operator==(const DeveloperSettings&, const DeveloperSettings&) = default;
  static support::json::RecordDescriptor<DeveloperSettings> describe();
};

struct DeveloperProfileWarning {
  std::string profile_id;
  std::optional<std::string> alias;
  std::string message;

  friend bool operator==(const DeveloperProfileWarning&, const DeveloperProfileWarning&) = default;
  static support::json::RecordDescriptor<DeveloperProfileWarning> describe();
};

struct DeveloperSettingsResponse {
  DeveloperSettings settings;
  std::vector<DeveloperProfileWarning> warnings;

  friend bool operator==(const DeveloperSettingsResponse&, const DeveloperSettingsResponse&) = default;
  static support::json::RecordDescriptor<DeveloperSettingsResponse> describe();
};

inline constexpr std::string_view kShortAliasWarning = "Short aliases may produce more ambiguous matches.";
inline constexpr std::string_view kGenericAliasWarning =
    "Generic aliases like \"app\" or \"desktop app\" may be noisy.";

// The app-data folder joined with the file name; the folder need not exist.
std::filesystem::path developer_profiles_path(const core::FolderProvider& folders);

// {enabled false, command_key "tray", no profiles}: the mode is off until the user saves.
DeveloperSettings default_developer_settings();

// The stored record as it is, not normalised. A missing file gives the defaults; so does an
// unreadable or malformed one (trailing text included), which is first moved aside as its
// ".corrupt-<time>" copy with one warning in the log.
DeveloperSettings load_developer_settings(const core::FolderProvider& folders);

// Reads a settings record (the file's text or the save command's argument) by the strict rules:
// exact keys, no duplicates, `name` required in each profile, nothing after the value.
support::Result<DeveloperSettings> decode_developer_settings(std::string_view text);

// Fills blanks and tidies in place: a blank command key becomes "tray", a blank id a fresh UUID, a
// blank source type "manual", an updated_at of exactly 0 the time `now_unix_ms`; names and
// contexts are trimmed; aliases trimmed, emptied ones dropped, made distinct and sorted by bytes.
void normalize_developer_settings(DeveloperSettings& settings, std::int64_t now_unix_ms);

// Checks the profiles without changing them: the warnings in profile then term order, or the
// first error ("project name is required", the context length, an alias two enabled projects
// share).
support::Result<std::vector<DeveloperProfileWarning>> validate_developer_settings(
    const std::vector<DeveloperProjectProfile>& profiles);

// The profile's match terms as written: its name, then its aliases in stored order.
std::vector<std::string> profile_match_terms(const DeveloperProjectProfile& profile);

// The settings as the pages show them: loaded, normalised (not stored) and checked; a check error
// shows as no warnings. Never fails.
DeveloperSettingsResponse developer_get_settings(const core::FolderProvider& folders, std::int64_t now_unix_ms);

// Normalises, checks and stores `settings`, replacing the file in one step through its ".tmp"
// sibling. Errors: the check's text (nothing written), "create developer settings dir: …",
// "write developer settings tmp: …", "rename developer settings tmp: …".
support::Result<DeveloperSettingsResponse> developer_save_settings(const core::FolderProvider& folders,
                                                                   DeveloperSettings settings,
                                                                   std::int64_t now_unix_ms);

// The bytes a save writes: pretty, two-space indentation, keys in declared order, no final newline.
std::string encode_developer_settings(const DeveloperSettings& settings);

}  // namespace hesk::assistant
