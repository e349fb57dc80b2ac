/*
 * Finds the whisper command-line tool by trying the environment, then the folders around the
 * program, then PATH, and returns the first candidate that passes usable_tool. A failed candidate
 * only moves the search on, so a refused tool named by the environment can still give way to one
 * further down. Stored settings are read just to warn about them and do not affect the result.
 */
#include "desktop/meeting/engine/models/whisper_tool_search.h"

#include <map>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_search.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/setting_paths.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// A candidate that is no regular file is simply no match; one that is, but may not be run, is
// refused aloud so the user can see why a tool they placed is not used.
bool usable_tool(const fs::path& candidate, const core::FileOwner& owner) {
  if (!is_regular_file_entry(candidate)) return false;
  std::optional<std::string> reason = backend_client::untrusted_reason(candidate, owner);
  if (!reason) return true;
  support::log::warn(kMeetingLog, "[meeting_engine] whisper tool candidate refused",
                     {{"path", candidate.string()}, {"reason", *reason}});
  return false;
}

// Logs one warning for each knob with a non-blank stored value, naming the key but not the path.
// It runs on every search, even when the environment names a good tool.
void warn_about_stored_tool_knobs() {
  const std::map<std::string, std::string> stored = meeting_settings_snapshot();
  for (std::string_view knob : kWhisperToolKnobs) {
    auto found = stored.find(std::string(knob));
    if (found == stored.end() || support::trim(found->second).empty()) continue;
    support::log::warn(kMeetingLog,
                       "[meeting_engine] stored whisper tool path ignored; only the environment can name the tool",
                       {{"key", std::string(knob)}});
  }
}

std::optional<fs::path> tool_from_environment(const MeetingAsrSources& sources) {
  for (std::string_view knob : kWhisperToolKnobs) {
    std::optional<std::string> raw = sources.env.get_bytes(knob);
    if (!raw) continue;
    std::string_view value = support::trim(*raw);
    // A blank value counts as unset, so the second knob still gets its turn.
    if (value.empty()) continue;
    for (const fs::path& candidate : expand_setting_path(value, sources, RelativePathBase::ProgramFolderOnly)) {
      if (usable_tool(candidate, sources.owner)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> tool_near_program(const MeetingAsrSources& sources) {
  std::optional<fs::path> folder = program_folder(sources);
  if (!folder) return std::nullopt;
  const std::string name(kWhisperToolName);
  // From /opt/app/bin the rounds cover bin, app, opt and the root, then stop: four rounds of three
  // candidates. A deeper program folder stops after eight rounds, or 24 candidates.
  for (std::size_t searched = 0; searched < kWhisperToolSearchFolders; ++searched) {
    for (const fs::path& candidate : {*folder / name, *folder / "debug" / name, *folder / "release" / name}) {
      if (usable_tool(candidate, sources.owner)) return candidate;
    }
    if (!folder->has_relative_path()) break;  // the root has no folder above it
    *folder = folder->parent_path();
  }
  return std::nullopt;
}

// Relative PATH entries are skipped: they would name the tool by the current folder.
std::optional<fs::path> tool_on_path(const MeetingAsrSources& sources) {
  std::optional<std::string> path = sources.env.get_bytes("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    // Without a further colon, substr takes the rest as the last entry. An empty entry, as in
    // "/a::/b", gives an empty path, which is not absolute and is skipped.
    const std::size_t colon = rest.find(':');
    const fs::path folder(std::string(rest.substr(0, colon)));
    if (folder.is_absolute()) {
      const fs::path candidate = folder / std::string(kWhisperToolName);
      if (usable_tool(candidate, sources.owner)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_whisper_tool(const MeetingAsrSources& sources) {
  warn_about_stored_tool_knobs();
  if (auto found = tool_from_environment(sources)) return found;
  if (auto found = tool_near_program(sources)) return found;
  return tool_on_path(sources);
}

}  // namespace hesk::meeting
