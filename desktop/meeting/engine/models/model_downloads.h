#pragma once
// Downloads of the meeting whisper model, the dictation whisper model (the same file at the
// dictation model's path) and the Silero voice-activity model into the models folder, each
// through the shared checked transfer, with "meeting-model-download" progress. A file name
// downloads once at a time process-wide; a cancel request stops it at its next read.
//
// The model host and the expected digests are build settings: a build without them refuses
// before any request, and only an https host is used.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/models/model_download_registry.h"
#include "desktop/shell/events/model_download_progress.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/runtime/worker_pool.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kModelDownloadEvent = "meeting-model-download";
inline constexpr std::uint64_t kSileroExpectedBytes = 900'000;
inline constexpr std::uint64_t kDictationModelExpectedBytes = 148'000'000;
inline constexpr std::string_view kDictationModelFallbackName = "ggml-oriserve-hinglish-fp16.bin";

// The model host ("https://host/path"; a file is at "{host}/{file name}") and the SHA-256 digests
// (lower-case hex) of the whisper model file and of the Silero model file.
struct ModelDownloadSettings {
  std::string host;
  std::string whisper_sha256;
  std::string silero_sha256;

  static ModelDownloadSettings built_in();
  // Empty when there is no host.
  std::string url_for(std::string_view file_name) const;
  // The whisper digest for catalog files, the Silero digest for the Silero file, else empty.
  std::string sha256_for(std::string_view file_name) const;
};

// Where a catalog whisper model file goes by hand: the models folder and the file name.
struct ManualModelPlacement {
  std::string folder;
  std::string file_name;
  bool operator==(const ManualModelPlacement&) const = default;
};

// For a build that cannot download the meeting whisper model (no https download address), where
// the user puts the file instead; none when the build has an address, so the page offers the
// download. The first catalog row is the model the pages offer.
std::optional<ManualModelPlacement> whisper_model_placement(const MeetingAsrSources& sources,
                                                            const ModelDownloadSettings& settings);

struct ModelDownloadServices {
  MeetingAsrSources sources;
  ModelDownloadSettings settings = ModelDownloadSettings::built_in();
  std::shared_ptr<support::Clock> clock = support::real_clock();
  std::shared_ptr<const support::Env> env;   // proxies; null: the process environment
  std::optional<std::string> extra_ca_file;  // PEM certificates trusted besides the system's
  // Where progress goes ("meeting-model-download"); none: nowhere.
  std::function<void(const shell::ModelDownloadProgress&)> progress;
  std::shared_ptr<ModelDownloadRegistry> registry = model_download_registry();
};

// Sends progress to the windows of `app` as "meeting-model-download" events.
std::function<void(const shell::ModelDownloadProgress&)> app_model_download_progress(const shell::AppHandle& app);

class ModelDownloads {
 public:
  explicit ModelDownloads(ModelDownloadServices services);

  // The blocking transfer of one file into `folder`, onto `final_path`; `cancel` (besides a cancel
  // request for `name`) stops it.
  support::Result<void> download_model_file(std::string_view name, const std::string& url, std::uint64_t expected_size,
                                            const std::filesystem::path& folder,
                                            const std::filesystem::path& final_path,
                                            const support::CancellationToken& cancel = {});

  // Each runs its transfer on `pool` and waits for it. A whisper download that leaves no Silero
  // model anywhere starts the Silero download on `pool` without waiting for it.
  support::Result<void> ensure_silero_vad_model(support::WorkerPool& pool);
  support::Result<void> meeting_download_whisper_model(std::string_view name, support::WorkerPool& pool);
  support::Result<void> download_dictation_model(support::WorkerPool& pool);

  // The dictation model's transfer on the calling thread.
  support::Result<void> download_hinglish_model_task(std::string_view name, const std::filesystem::path& folder,
                                                     const std::filesystem::path& destination,
                                                     const support::CancellationToken& cancel = {});

  // Asks the running download of `name` to stop.
  void cancel_model_download(std::string_view name);

 private:
  // The registry's protocol around `transfer`, run on `pool` and awaited, or here when null.
  support::Result<void> ensure_silero_vad_model_on(support::WorkerPool* pool);
  support::Result<void> registered(std::string_view name, std::string_view busy_text, support::WorkerPool* pool,
                                   std::function<support::Result<void>(const support::CancellationToken&)> transfer);
  void emit(std::string_view name, std::uint64_t received, std::uint64_t total, std::string_view status,
            std::optional<std::string> error);
  void start_background_silero(support::WorkerPool& pool, std::string_view warning);

  ModelDownloadServices services_;
};

}  // namespace hesk::meeting
