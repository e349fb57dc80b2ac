#pragma once
// The small operations around the two Nemotron model files that the speech-model page uses: the
// variant code the front end sends, one variant's status, removing a variant, whether the selected
// variant is installed, and the download-progress event.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/stt/local_models.h"
#include "support/base/result.h"
#include "support/events/app_events.h"
#include "support/json/record.h"

namespace hesk::stt {

inline constexpr std::string_view kUnknownNemotronSentence = "Unknown Nemotron model. Choose Q4 or Q8.";
inline constexpr std::string_view kNemotronInUseSentence =
    "Switch dictation to Oriserve or the other Nemotron model before removing this model.";
inline constexpr std::string_view kNemotronFamilyName = "Nemotron Streaming 3.5";
inline constexpr std::string_view kNemotronDownloadEvent = "nemotron-model-download";

// Exactly "q4" or "q8".
support::Result<NemotronVariant> parse_nemotron_variant_code(std::string_view code);
std::string_view nemotron_variant_code(NemotronVariant variant);

struct ModelStatus {
  std::string variant;
  bool installed = false;
  std::uint64_t size_bytes = 0;  // the file's length; 0 when missing or unreadable
  std::string path;

  bool operator==(const ModelStatus&) const = default;
  static support::json::RecordDescriptor<ModelStatus> describe();
};

support::Result<ModelStatus> nemotron_model_status(const core::FolderProvider& folders, std::string_view code);

// True when the stored local model names a Nemotron variant whose file is installed.
bool selected_nemotron_installed(const core::FolderProvider& folders);

struct NemotronRemoval {
  const core::FolderProvider* folders = nullptr;
  // Empties the process's model cache (whichever variant it holds).
  std::function<void()> clear_model_cache;
  // Stops a download of this variant, if one runs, and returns once it has ended.
  std::function<void(NemotronVariant)> stop_download;
};

// Refuses the variant local dictation uses; otherwise stops its download, empties the model cache
// and deletes the file and its ".part". A file already gone is success.
support::Result<void> remove_nemotron_model(const NemotronRemoval& removal, std::string_view code);

struct DownloadProgress {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::string status;  // "downloading", "done" or "error"
  std::optional<std::string> error;

  bool operator==(const DownloadProgress&) const = default;
  static support::json::RecordDescriptor<DownloadProgress> describe();
};

// Emits the progress event to every window; never fails.
void emit_nemotron_download_progress(support::AppEvents& events, const DownloadProgress& progress);
void emit_nemotron_download_progress(support::AppEvents& events, NemotronVariant variant, std::uint64_t received,
                                     std::string_view status, std::optional<std::string> error);

}  // namespace hesk::stt
