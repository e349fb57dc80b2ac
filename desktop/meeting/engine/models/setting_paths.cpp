/*
 * Turns a path-valued knob into the first matching file or folder on disk. Both lookups share one
 * helper, which reads the knob, expands it to an ordered list of candidates and returns the first
 * that passes the lookup's own test. An unset knob, unknown base folders and a list without a
 * match all end as nullopt, so a caller cannot tell them apart.
 */
#include "desktop/meeting/engine/models/setting_paths.h"

#include <string>
#include <system_error>

#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/model/meeting_setting_readers.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// "~" and "~/rest" under HOME; the value unchanged when HOME is unset or blank.
fs::path expand_home(std::string_view value, const support::Env& env) {
  const bool home_alone = value == "~";
  if (!home_alone && !value.starts_with("~/")) return fs::path(std::string(value));
  std::optional<std::string> home = env.get_bytes("HOME");
  if (!home || home->empty()) return fs::path(std::string(value));
  if (home_alone) return fs::path(*home);
  // Both characters are dropped because joining "/models" would replace HOME: an absolute right
  // side wins in operator/.
  return fs::path(*home) / std::string(value.substr(2));
}

template <typename Matches>
std::optional<fs::path> first_candidate(std::string_view key, const MeetingAsrSources& sources, Matches matches) {
  std::optional<std::string> value = meeting_setting_string(key);
  if (!value) return std::nullopt;
  for (fs::path& candidate : expand_setting_path(*value, sources)) {
    // The loop keeps the returned vector alive, so the match can be moved out of it.
    if (matches(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> expand_setting_path(std::string_view value, const MeetingAsrSources& sources,
                                          RelativePathBase base) {
  fs::path path = expand_home(value, sources.env);
  // An empty path joined to a base would name the base folder itself, and a folder lookup would
  // accept it.
  if (path.empty()) return {};
  if (path.is_absolute()) return {path};
  std::vector<fs::path> candidates;
  if (base == RelativePathBase::WorkingThenProgramFolder) {
    if (std::optional<fs::path> working = sources.folder_provider().working_folder()) {
      candidates.push_back(*working / path);
    }
  }
  if (std::optional<fs::path> folder = program_folder(sources)) candidates.push_back(*folder / path);
  return candidates;
}

std::optional<fs::path> meeting_setting_file_path(std::string_view key, const MeetingAsrSources& sources) {
  return first_candidate(key, sources, [](const fs::path& candidate) { return is_regular_file_entry(candidate); });
}

std::optional<fs::path> meeting_setting_dir_path(std::string_view key, const MeetingAsrSources& sources) {
  return first_candidate(key, sources, [](const fs::path& candidate) {
    // The error_code overload makes an unreadable candidate a mismatch instead of an exception.
    std::error_code error;
    return fs::is_directory(candidate, error) && !error;
  });
}

}  // namespace hesk::meeting
