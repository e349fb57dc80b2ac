#pragma once
// What the settings page is told about the models folder, and the operations that tidy it: the
// active whisper model knob kept pointing at a model still present, the removal of old whisper
// models, the Silero model installed from the program's own folders, and the deletion of the
// dictation whisper model and of the Silero model. Nothing here keeps state: the models folder and
// the knob are the state.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/model/model_cleanup.h"
#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

inline constexpr std::string_view kSileroModelFileName = "ggml-silero-v5.1.2.bin";
// The knob naming the whisper model meetings use: the user's stored setting, else the
// environment. The program never writes it.
inline constexpr std::string_view kActiveModelKnob = "TOLVANE_WHISPER_CPP_MODEL";
// Where the program records the model it found in the models folder when the knob names none.
inline constexpr std::string_view kChosenModelKey = "TOLVANE_WHISPER_CHOSEN_MODEL";

struct WhisperModelInfo {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;  // 0 when unreadable
  bool active = false;           // the model meetings would use
  bool incomplete = false;       // cut short or not a whisper model, read from the file

  bool operator==(const WhisperModelInfo&) const = default;
  static support::json::RecordDescriptor<WhisperModelInfo> describe();
};

struct CatalogModel {
  std::string name;
  std::uint64_t size_bytes = 0;  // the catalog's figure
  bool installed = false;        // a regular file of any size

  bool operator==(const CatalogModel&) const = default;
  static support::json::RecordDescriptor<CatalogModel> describe();
};

struct SileroVadModelStatus {
  std::string name = std::string(kSileroModelFileName);
  bool installed = false;
  std::uint64_t size_bytes = 0;
  std::string path;  // empty when none was found

  bool operator==(const SileroVadModelStatus&) const = default;
  static support::json::RecordDescriptor<SileroVadModelStatus> describe();
};

struct DictationModelStatus {
  bool installed = false;
  std::uint64_t size_bytes = 0;
  std::string path;

  bool operator==(const DictationModelStatus&) const = default;
  static support::json::RecordDescriptor<DictationModelStatus> describe();
};

// The model file TOLVANE_WHISPER_CPP_MODEL names, when it is the one meetings use (a valid file
// with a catalog name), wherever it lies; always active.
std::optional<WhisperModelInfo> named_whisper_model(const MeetingAsrSources& sources);
// The catalog models present in the models folder, in catalog order, then the named model when it
// lies elsewhere.
std::vector<WhisperModelInfo> list_whisper_models(const MeetingAsrSources& sources);
// Every catalog row with whether its file is in the models folder.
std::vector<CatalogModel> whisper_model_catalog(const MeetingAsrSources& sources);
SileroVadModelStatus silero_vad_model_status(const MeetingAsrSources& sources);
DictationModelStatus dictation_model_status(const MeetingAsrSources& sources);

// The catalog model meetings use: the one the knob names when it is a valid catalog model file,
// else the first in the models folder, recorded under kChosenModelKey (which is cleared when the
// knob holds or there is none). A stored knob that is exactly the path of a catalog model in the
// models folder is what an earlier version wrote of its own choice: it is removed, so the
// environment holds again. A failed write is ignored.
std::optional<std::string> reconcile_active_whisper_model(const MeetingAsrSources& sources);

// Deletes the whisper model files of `folder` that are not catalog models (with their ".part" and
// ".tmp" leftovers); Silero files and catalog downloads stay. A symbolic link is removed itself,
// never what it points to.
support::Result<WhisperModelCleanupResult> remove_legacy_whisper_models(const std::filesystem::path& folder);
// The clean-up of the models folder, then the knob reconciled.
support::Result<WhisperModelCleanupResult> reclaim_old_models(const MeetingAsrSources& sources);

// Copies the Silero model from the first of the program's resource folders that has one, unless a
// usable one is in place already. Logs what it did; never fails.
void install_silero_vad_from_resources(const MeetingAsrSources& sources);

// Deletes the dictation whisper model and its partial download, refused while dictation runs on it.
support::Result<void> remove_oriserve_model(const MeetingAsrSources& sources);
// Deletes the Silero model this program installs and its partial download; others stay.
support::Result<void> delete_silero_vad_model(const MeetingAsrSources& sources);

}  // namespace hesk::meeting
