/*
 * Reports the model files on disk as records for JSON, keeps the stored whisper choice in step
 * with those files, and installs or deletes models. The reporting functions change nothing.
 * Reconciling writes the meeting settings: the user's knob is looked at first, then the models
 * folder, and the outcome is kept under a separate key. Reclaiming space deletes old whisper files
 * before it reconciles, so the choice is made from what is left. Deleting a model also clears its
 * leftover partial file.
 */
#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/model/file_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/private_folder.h"
#include "core/prefs/prefs_file.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/engine/models/setting_paths.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "desktop/stt/local_models.h"
#include "desktop/stt/whisper_model_info.h"
#include "support/base/text.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"
#include "whisper.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

// The strings are the names used in the JSON and the member pointers say where each value lives,
// so a member can be renamed without changing the JSON as long as its string stays.
support::json::RecordDescriptor<WhisperModelInfo> WhisperModelInfo::describe() {
  namespace json = support::json;
  using W = WhisperModelInfo;
  return json::record("WhisperModelInfo", json::field("name", &W::name), json::field("path", &W::path),
                      json::field("size_bytes", &W::size_bytes), json::field("active", &W::active),
                      json::field("incomplete", &W::incomplete));
}

support::json::RecordDescriptor<CatalogModel> CatalogModel::describe() {
  namespace json = support::json;
  using C = CatalogModel;
  return json::record("CatalogModel", json::field("name", &C::name), json::field("size_bytes", &C::size_bytes),
                      json::field("installed", &C::installed));
}

support::json::RecordDescriptor<SileroVadModelStatus> SileroVadModelStatus::describe() {
  namespace json = support::json;
  using S = SileroVadModelStatus;
  return json::record("SileroVadModelStatus", json::field("name", &S::name), json::field("installed", &S::installed),
                      json::field("size_bytes", &S::size_bytes), json::field("path", &S::path));
}

support::json::RecordDescriptor<DictationModelStatus> DictationModelStatus::describe() {
  namespace json = support::json;
  using D = DictationModelStatus;
  return json::record("DictationModelStatus", json::field("installed", &D::installed),
                      json::field("size_bytes", &D::size_bytes), json::field("path", &D::path));
}

namespace {

// Follows links, unlike own_size_or_zero. file_size gives a huge value on failure, so a file that
// vanishes after it was found is reported as 0 bytes instead.
std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : static_cast<std::uint64_t>(size);
}

// The entry's own size: a symbolic link's, not its target's.
std::uint64_t own_size_or_zero(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Takes off one temporary suffix, then judges the name beneath it. "ggml-base.bin.part" becomes
// "ggml-base.bin" and is legacy; "ggml-oriserve-hinglish-fp16.bin.part" becomes a catalog name and
// is kept, so a partial file of the current model survives the cleanup. Names containing "silero"
// are kept too.
bool is_legacy_model_name(std::string_view name) {
  std::string_view base = name;
  if (base.ends_with(".part")) {
    base.remove_suffix(5);
  } else if (base.ends_with(".tmp")) {
    base.remove_suffix(4);
  }
  return !is_known_whisper_model(base) && base.starts_with("ggml-") && base.ends_with(".bin") &&
         base.find("silero") == std::string_view::npos;
}

support::Result<std::string> read_whole_file(const fs::path& path) {
  // The program's resources may be installed as links.
  auto bytes = read_file_bytes(path, FileLinks::follow);
  if (!bytes) return std::unexpected(bytes.error().message());
  return std::move(*bytes);
}

// Read whole (the model is under a megabyte) and written whole, so a half copy never stays.
support::Result<void> copy_whole_file(const fs::path& from, const fs::path& to) {
  // The source is read completely before the destination is touched, so a failed read leaves an
  // existing destination as it was.
  TRY_ASSIGN(std::string bytes, read_whole_file(from));
  if (auto written = support::write_file_atomic(to, bytes); !written) return std::unexpected(written.error().message());
  return support::ok();
}

}  // namespace

std::optional<WhisperModelInfo> named_whisper_model(const MeetingAsrSources& sources) {
  const std::optional<fs::path> named = meeting_setting_file_path(kActiveModelKnob, sources);
  // The knob's file counts only when resolution picks that very path; a named file that resolution
  // passes over gives nothing. This is why the record below can be marked active without another
  // test.
  if (!named || resolve_whisper_model_path(sources) != named) return std::nullopt;
  return WhisperModelInfo{support::from_utf8_lossy(named->filename().native()), path_text(*named), size_or_zero(*named),
                          true, whisper_model_file_state(*named) != WhisperFileState::usable};
}

// Lists the catalog files present in the models folder, then the file named by the knob if no row
// stands for it yet. An incomplete file is listed and flagged, not hidden.
std::vector<WhisperModelInfo> list_whisper_models(const MeetingAsrSources& sources) {
  const fs::path folder = local_models_dir(sources);
  const std::optional<fs::path> active = resolve_whisper_model_path(sources);
  std::vector<WhisperModelInfo> out;
  for (const WhisperCatalogModel& model : kWhisperModelCatalog) {
    const fs::path path = folder / std::string(model.file_name);
    std::error_code error;
    // This test follows links while whisper_model_file_state does not, so a link to a model is
    // listed but marked incomplete. A failed test counts as not there.
    if (!fs::exists(path, error)) continue;
    out.push_back(WhisperModelInfo{std::string(model.file_name), path_text(path), size_or_zero(path),
                                   active && *active == path,
                                   whisper_model_file_state(path) != WhisperFileState::usable});
  }
  // Meetings transcribe with the named file wherever it lies, so it is listed too.
  if (std::optional<WhisperModelInfo> named = named_whisper_model(sources)) {
    // An active row and the named file are both the resolved path, so an active row means the
    // named file is already listed and adding it would show it twice.
    const bool listed =
        std::any_of(out.begin(), out.end(), [&](const WhisperModelInfo& model) { return model.active; });
    if (!listed) out.push_back(std::move(*named));
  }
  return out;
}

std::vector<CatalogModel> whisper_model_catalog(const MeetingAsrSources& sources) {
  const fs::path folder = local_models_dir(sources);
  std::vector<CatalogModel> out;
  for (const WhisperCatalogModel& model : kWhisperModelCatalog) {
    std::error_code error;
    // Looks only for a regular file, not at its size or contents: a file cut short counts as
    // installed here, and list_whisper_models is what marks it incomplete.
    const bool installed = fs::is_regular_file(folder / std::string(model.file_name), error);
    out.push_back(CatalogModel{std::string(model.file_name), model.size_bytes, installed});
  }
  return out;
}

// When no model is resolved, the fields keep the defaults of their type. The name is left at its
// default in either case.
SileroVadModelStatus silero_vad_model_status(const MeetingAsrSources& sources) {
  SileroVadModelStatus status;
  if (std::optional<fs::path> found = resolve_silero_vad_model(sources)) {
    status.installed = true;
    status.size_bytes = size_or_zero(*found);
    status.path = path_text(*found);
  }
  return status;
}

DictationModelStatus dictation_model_status(const MeetingAsrSources& sources) {
  stt::LocalWhisperModelInfo info = stt::whisper_model_info(sources.folder_provider());
  // Installed means complete, so a partly written model is reported as not installed.
  return DictationModelStatus{info.complete, info.size_bytes, std::move(info.path)};
}

namespace {

// Keeps a missing key apart from a stored empty string: the first gives nullopt, the second an
// empty value. record_chosen_model relies on this when it compares.
std::optional<std::string> stored_inventory_setting(std::string_view key) {
  const std::map<std::string, std::string> stored = meeting_settings_snapshot();
  auto found = stored.find(std::string(key));
  if (found == stored.end()) return std::nullopt;
  return found->second;
}

// A value the user stores under the knob may name any file; the program's own writes of old all
// named a catalog model in the models folder, by the path the models folder gives.
void remove_earlier_own_choice_from_knob(const MeetingAsrSources& sources) {
  const std::optional<std::string> stored = stored_inventory_setting(kActiveModelKnob);
  if (!stored) return;
  const std::string name = support::from_utf8_lossy(fs::path(*stored).filename().native());
  // Both tests must hold, and the path is compared as text. With the models folder at /m,
  // "/m/ggml-oriserve-hinglish-fp16.bin" is removed from the knob, while the same file name under
  // another folder stays as the user's choice.
  if (!is_known_whisper_model(name) || *stored != path_text(local_models_dir(sources) / name)) return;
  support::log::info(kMeetingLog, "[meeting_engine] removed the program's own whisper model choice from the knob",
                     {{"key", std::string(kActiveModelKnob)}, {"path", *stored}});
  (void)update_meeting_setting(kActiveModelKnob, std::nullopt);
}

void record_chosen_model(const std::optional<std::string>& path) {
  // Skips the write when nothing would change, including when the key is absent and nullopt is
  // asked for. Otherwise nullopt clears the key.
  if (stored_inventory_setting(kChosenModelKey) == path) return;
  (void)update_meeting_setting(kChosenModelKey, path);
}

}  // namespace

// Returns the file name of the whisper model in use, or nullopt when there is none, and updates
// the stored choice to match.
std::optional<std::string> reconcile_active_whisper_model(const MeetingAsrSources& sources) {
  // Must come before the knob is read: an old choice of the program's own would otherwise pass for
  // the user's and clear the recorded choice below.
  remove_earlier_own_choice_from_knob(sources);
  if (std::optional<fs::path> named = meeting_setting_file_path(kActiveModelKnob, sources)) {
    std::string name = support::from_utf8_lossy(named->filename().native());
    // A named file outside the catalog or under 1,000,000 bytes is passed over and the models
    // folder is searched instead. The knob itself is left as the user set it.
    if (is_known_whisper_model(name) && is_valid_model_file(*named)) {
      // The knob already names the model, so the program's own record is cleared rather than left
      // to disagree with it.
      record_chosen_model(std::nullopt);
      return name;
    }
  }
  std::optional<fs::path> found = find_whisper_model_in_dir(local_models_dir(sources));
  if (!found) {
    // Clears the record so that it does not go on naming a file that is gone or too short.
    record_chosen_model(std::nullopt);
    return std::nullopt;
  }
  record_chosen_model(path_text(*found));
  return support::from_utf8_lossy(found->filename().native());
}

// Deletes the old whisper files directly inside the folder and returns their names and sizes. A
// missing folder gives an empty result, not a failure. The first entry that cannot be examined or
// deleted ends the run with an error; files deleted before it stay deleted, and a later run
// carries on with the rest.
support::Result<WhisperModelCleanupResult> remove_legacy_whisper_models(const fs::path& folder) {
  std::error_code error;
  if (!fs::exists(folder, error)) return WhisperModelCleanupResult{};
  fs::directory_iterator it(folder, error);
  if (error) return std::unexpected(fmt::format("couldn't read models folder: {}", error.message()));
  std::vector<RemovedWhisperModelInfo> removed;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_error;
    const fs::file_status status = entry.symlink_status(type_error);
    if (type_error) return std::unexpected(fmt::format("couldn't read model entry: {}", type_error.message()));
    // A link is judged by its own name and removed itself, whatever it points to.
    if (fs::is_directory(status)) continue;
    // Bytes that are not valid UTF-8 are replaced in this name, so it serves for matching and
    // reporting only; measuring and deleting use the entry's real path.
    const std::string name = support::from_utf8_lossy(entry.path().filename().native());
    // Passes over names with separators or a double dot, so even "ggml-a..b.bin" is kept although
    // it otherwise fits the legacy pattern.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos) {
      continue;
    }
    if (!is_legacy_model_name(name)) continue;
    // Measured before the removal, since afterwards there is nothing to measure. A failure here
    // only makes the reported size 0.
    const std::uint64_t size = own_size_or_zero(entry.path());
    std::error_code remove_error;
    fs::remove(entry.path(), remove_error);
    // An entry that has already gone is not an error for fs::remove, so it is still counted among
    // the removed.
    if (remove_error) return std::unexpected(fmt::format("couldn't delete {}: {}", name, remove_error.message()));
    removed.push_back(RemovedWhisperModelInfo{name, size});
  }
  // Tested again after the loop because a failed increment also turns the iterator into the end
  // iterator, which can end the loop before the break is reached.
  if (error) return std::unexpected(fmt::format("couldn't read model entry: {}", error.message()));
  return whisper_model_cleanup_result(std::move(removed));
}

support::Result<WhisperModelCleanupResult> reclaim_old_models(const MeetingAsrSources& sources) {
  // A failed cleanup returns here, leaving the stored choice untouched.
  TRY_ASSIGN(WhisperModelCleanupResult result, remove_legacy_whisper_models(local_models_dir(sources)));
  (void)reconcile_active_whisper_model(sources);
  return result;
}

namespace {

// Whether the model loads as the detector would load it. One whose weights are not all finite
// numbers loads nowhere (and would find no speech in any audio), so it is replaced below.
bool vad_model_loads(const fs::path& path) {
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // One thread is enough, because the context is freed without any audio being run through it.
  params.n_threads = 1;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(path.c_str(), params);
  if (context == nullptr) return false;
  // The context belongs to the caller and holds the loaded model, so it is released as soon as
  // loading has been proved.
  whisper_vad_free(context);
  return true;
}

}  // namespace

// Puts the bundled Silero model into the models folder unless one that loads is already there.
// Nothing is returned: a failure is only logged.
void install_silero_vad_from_resources(const MeetingAsrSources& sources) {
  const fs::path destination = local_models_dir(sources) / std::string(kSileroModelFileName);
  // A file that is missing or under 100,000 bytes goes straight to the copy; a larger one is kept
  // only if it loads.
  if (is_valid_vad_file(destination)) {
    if (vad_model_loads(destination)) return;
    support::log::warn(kMeetingLog, fmt::format("[meeting_engine] Silero VAD at {} does not load; reinstalling it",
                                                path_text(destination)));
  }
  std::optional<fs::path> source;
  for (const fs::path& folder : resource_model_dirs(sources)) {
    source = find_silero_in_dir(folder);
    // The first resource folder holding a valid model wins, even if a later folder has one with a
    // greater name.
    if (source) break;
  }
  // With no bundled model to copy, a file that failed to load stays where it is.
  if (!source) return;
  (void)core::create_private_folders(destination.parent_path());
  // The source may have any "ggml-silero*.bin" name; the copy takes the fixed name that the check
  // above and delete_silero_vad_model look for.
  support::Result<void> copied = copy_whole_file(*source, destination);
  if (!copied) {
    support::log::warn(kMeetingLog,
                       fmt::format("[meeting_engine] failed to install bundled Silero VAD: {}", copied.error()));
    return;
  }
  support::log::info(kMeetingLog,
                     fmt::format("[meeting_engine] installed bundled Silero VAD → {}", path_text(destination)));
}

support::Result<void> remove_oriserve_model(const MeetingAsrSources& sources) {
  const core::DesktopPrefs prefs = core::load_prefs(sources.folder_provider());
  // Refuses only when dictation runs locally and on this very model. With either setting
  // different, the file can go.
  if (prefs.dictation_stt == "local" && prefs.local_stt_model == stt::kOriserveKey) {
    return std::unexpected(
        std::string("Switch dictation to Cloud Nemotron before removing the active Oriserve model."));
  }
  const fs::path model = core::hinglish_model_path(sources.folder_provider());
  std::error_code error;
  // A model that is already absent is not a failure; the partial file is still cleared below.
  if (fs::is_regular_file(model, error)) {
    fs::remove(model, error);
    if (error) return std::unexpected(fmt::format("couldn't delete model: {}", error.message()));
  }
  fs::path part = model;
  // Replaces the last extension, so "x.bin" becomes "x.bin.part".
  part.replace_extension("bin.part");
  std::error_code ignored;
  // Clearing the partial file is best effort: the usual case is that there is none, and a failure
  // does not undo the removal of the model.
  fs::remove(part, ignored);
  return support::ok();
}

// Removes only the copy under the fixed name in the models folder; a Silero file with another name
// or in a resource folder is not touched.
support::Result<void> delete_silero_vad_model(const MeetingAsrSources& sources) {
  const fs::path target = local_models_dir(sources) / std::string(kSileroModelFileName);
  std::error_code error;
  if (fs::is_regular_file(target, error)) {
    fs::remove(target, error);
    // The error is read only after the removal, so a target that does not exist still ends in
    // success.
    if (error) return std::unexpected(fmt::format("couldn't delete Silero VAD model: {}", error.message()));
  }
  fs::path part = target;
  // Appends to the file name itself, without a path separator, which puts the partial file beside
  // the model.
  part += ".part";
  std::error_code ignored;
  fs::remove(part, ignored);
  return support::ok();
}

}  // namespace hesk::meeting
