/*
 * Turns the knobs and model folders into one concrete path, or nothing, for the whisper model and
 * for the Silero model. Both searches run afresh at each call and keep no result here. The Silero
 * search runs the whisper search as one of its steps, so a change to where whisper models are
 * found also moves where Silero is looked for.
 */
#include "desktop/meeting/engine/models/model_search.h"

#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/setting_paths.h"
#include "desktop/meeting/model/meeting_setting_readers.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

// The fallback key is consulted also when the first key is set but matches no file, not just when
// it is unset.
std::optional<fs::path> file_knob(std::string_view key, std::string_view fallback_key,
                                  const MeetingAsrSources& sources) {
  if (auto found = meeting_setting_file_path(key, sources)) return found;
  return meeting_setting_file_path(fallback_key, sources);
}

std::optional<fs::path> discovered_whisper_model(const MeetingAsrSources& sources) {
  std::optional<fs::path> folder = meeting_setting_dir_path("TOLVANE_WHISPER_CPP_MODEL_DIR", sources);
  if (!folder) folder = meeting_setting_dir_path("WHISPER_CPP_MODEL_DIR", sources);
  // A named folder without a usable model does not end the search.
  if (folder) {
    if (auto found = find_whisper_model_in_dir(*folder)) return found;
  }
  return find_whisper_model_in_dir(local_models_dir(sources));
}

}  // namespace

std::optional<fs::path> resolve_whisper_model_path(const MeetingAsrSources& sources) {
  std::optional<fs::path> explicit_file = file_knob("TOLVANE_WHISPER_CPP_MODEL", "WHISPER_CPP_MODEL", sources);
  // A file that fails either test is dropped without an error, and the folders are searched
  // instead.
  if (explicit_file && is_known_whisper_model(explicit_file->filename().string()) &&
      is_valid_model_file(*explicit_file)) {
    return explicit_file;
  }
  return discovered_whisper_model(sources);
}

std::optional<fs::path> resolve_silero_vad_model(const MeetingAsrSources& sources) {
  std::optional<fs::path> named = file_knob("TOLVANE_MEETING_VAD_MODEL", "TOLVANE_WHISPER_VAD_MODEL", sources);
  if (named && is_valid_vad_file(*named)) return named;
  if (std::optional<fs::path> model = resolve_whisper_model_path(sources)) {
    // With the model at home/models/m.bin, home/models is searched before the app-data folder, so
    // an older Silero there wins.
    if (auto found = find_silero_in_dir(model->parent_path())) return found;
  }
  if (auto found = find_silero_in_dir(local_models_dir(sources))) return found;
  for (const fs::path& folder : resource_model_dirs(sources)) {
    if (auto found = find_silero_in_dir(folder)) return found;
  }
  return std::nullopt;
}

bool meeting_vad_enabled() { return meeting_setting_bool("TOLVANE_MEETING_VAD", true); }

bool silero_vad_installed(const MeetingAsrSources& sources) { return resolve_silero_vad_model(sources).has_value(); }

}  // namespace hesk::meeting
