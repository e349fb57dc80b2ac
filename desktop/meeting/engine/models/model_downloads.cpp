/*
 * Downloads the whisper, dictation and Silero models into place and reports their progress. Each
 * public download first looks for an installed file, then registers the file name so that a second
 * request is refused, runs the transfer on a pool thread and waits for it. The transfer feeds
 * progress events to the caller's callback and polls the registry for a cancel. A successful
 * whisper or dictation download then starts the Silero download in the background, whose failure
 * is only logged.
 */
#include "desktop/meeting/engine/models/model_downloads.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "core/paths/private_folder.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/engine/models/model_search.h"
#include "desktop/meeting/model/log_targets.h"
#include "desktop/stt/model_transfer.h"
#include "desktop/stt/whisper_model_info.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

#ifndef TOLVANE_MODEL_DOWNLOAD_HOST
// The guards let a build define the host and the digests itself; built_in() is the one place here
// that reads these macros.
#define TOLVANE_MODEL_DOWNLOAD_HOST ""
#endif
#ifndef TOLVANE_WHISPER_MODEL_SHA256
#define TOLVANE_WHISPER_MODEL_SHA256 ""
#endif
#ifndef TOLVANE_SILERO_MODEL_SHA256
#define TOLVANE_SILERO_MODEL_SHA256 ""
#endif

constexpr std::string_view kSileroBusy = "Silero VAD is already downloading";
// Shared by the catalog and the dictation downloads.
constexpr std::string_view kWhisperBusy = "this model is already downloading";

// The sentence serves twice: as the error of the progress event and as the error of the returned
// result.
std::string transfer_text(const stt::TransferFailure& failure, std::string_view name) {
  using stt::TransferFault;
  switch (failure.fault) {
    case TransferFault::NoAddress: return "http client: this build has no model download address";
    case TransferFault::NotHttps: return "http client: the model download address must be https";
    case TransferFault::NoDigest: return fmt::format("http client: this build has no SHA-256 digest for {}", name);
    case TransferFault::Request: return fmt::format("request failed: {}", failure.detail);
    case TransferFault::HttpStatus: return fmt::format("download failed: HTTP {}", failure.status);
    case TransferFault::CreatePart: return fmt::format("create temp: {}", failure.detail);
    case TransferFault::NoBody: return "create temp: the response had no body";
    case TransferFault::Write: return fmt::format("write failed: {}", failure.detail);
    case TransferFault::Read:
      // A body that breaks off before its length is a short download, which a retry mends.
      if (failure.received < failure.total) {
        // With 40 of 100 bytes received this reads "download ended early (40/100 bytes)"; with all
        // 100 received the same fault falls through to "read failed".
        return fmt::format("download ended early ({}/{} bytes) — please retry", failure.received, failure.total);
      }
      return fmt::format("read failed: {}", failure.detail);
    case TransferFault::Cancelled: return "cancelled";
    case TransferFault::AnnouncedSize:
    case TransferFault::WrongSize:
    case TransferFault::EndedEarly:
      return fmt::format("download ended early ({}/{} bytes) — please retry", failure.received, failure.total);
    case TransferFault::Digest: return "download failed its integrity check — please retry";
    case TransferFault::Finalize: return fmt::format("finalize: {}", failure.detail);
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when a new fault has no sentence.
  return "download failed";
}

}  // namespace

ModelDownloadSettings ModelDownloadSettings::built_in() {
  return ModelDownloadSettings{TOLVANE_MODEL_DOWNLOAD_HOST, TOLVANE_WHISPER_MODEL_SHA256, TOLVANE_SILERO_MODEL_SHA256};
}

std::string ModelDownloadSettings::url_for(std::string_view file_name) const {
  std::string base = host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A build without a host has no address at all, not a relative one.
  if (base.empty()) return {};
  return fmt::format("{}/{}", base, file_name);
}

std::string ModelDownloadSettings::sha256_for(std::string_view file_name) const {
  if (file_name == kSileroModelFileName) return silero_sha256;
  if (is_known_whisper_model(file_name)) return whisper_sha256;
  return {};
}

std::optional<ManualModelPlacement> whisper_model_placement(const MeetingAsrSources& sources,
                                                            const ModelDownloadSettings& settings) {
  const std::string_view name = kWhisperModelCatalog[0].file_name;
  if (support::to_ascii_lower(settings.url_for(name)).starts_with("https://")) return std::nullopt;
  return ManualModelPlacement{support::from_utf8_lossy(local_models_dir(sources).native()), std::string(name)};
}

std::function<void(const shell::ModelDownloadProgress&)> app_model_download_progress(const shell::AppHandle& app) {
  // Weakly: a download still running as the program ends must not keep the shell alive.
  return [weak = shell::WeakAppHandle(app)](const shell::ModelDownloadProgress& progress) {
    // The strong handle lasts for this one post; progress that arrives after the shell is gone is
    // dropped.
    if (std::optional<shell::AppHandle> app = weak.lock()) {
      shell::post_model_download_progress(*app, std::string(kModelDownloadEvent), progress);
    }
  };
}

// Fills in the clock and the registry when the caller leaves them null, so later code uses both
// without a check. Sharing the process's registry is what makes separate instances refuse each
// other's duplicate downloads.
ModelDownloads::ModelDownloads(ModelDownloadServices services) : services_(std::move(services)) {
  if (!services_.clock) services_.clock = support::real_clock();
  if (!services_.registry) services_.registry = model_download_registry();
}

// Progress is optional: without a callback the download runs the same and only its result tells
// the outcome.
void ModelDownloads::emit(std::string_view name, std::uint64_t received, std::uint64_t total, std::string_view status,
                          std::optional<std::string> error) {
  if (!services_.progress) return;
  services_.progress(
      shell::ModelDownloadProgress{std::string(name), received, total, std::string(status), std::move(error)});
}

// Runs one transfer on the calling thread and blocks until it ends. Once the transfer has begun,
// its outcome is reported both as a last event ("done", "cancelled" or "error") and as the result.
support::Result<void> ModelDownloads::download_model_file(std::string_view name, const std::string& url,
                                                          std::uint64_t expected_size, const fs::path& folder,
                                                          const fs::path& final_path,
                                                          const support::CancellationToken& cancel) {
  const std::error_code dir_error = core::create_private_folders(folder);
  // A folder failure comes back as the result alone, as no event has been sent yet.
  if (dir_error) return std::unexpected(fmt::format("couldn't create models folder: {}", dir_error.message()));

  stt::TransferPlan plan;
  plan.url = url;
  // The bytes gather under a ".part" name, so an unfinished download is not taken for the model
  // itself.
  plan.part = folder / fmt::format("{}.part", name);
  plan.final_path = final_path;
  plan.size = expected_size;
  plan.exact = false;
  plan.sha256 = services_.settings.sha256_for(name);
  plan.extra_ca_file = services_.extra_ca_file;
  plan.clock = services_.clock;
  plan.env = services_.env;
  stt::TransferObserver observer;
  // The observers refer to this call's name and services, so they are valid only while the
  // transfer below runs.
  observer.started = [&](std::uint64_t total) { emit(name, 0, total, "downloading", std::nullopt); };
  observer.progress = [&](std::uint64_t received, std::uint64_t total) {
    emit(name, received, total, "downloading", std::nullopt);
  };
  // A second way to stop besides the token: the mark that cancel() leaves in the registry.
  observer.stop_requested = [&] { return services_.registry->cancel_requested(name); };

  auto done = stt::transfer_model_file(plan, observer, cancel);
  if (!done) {
    const stt::TransferFailure& failure = done.error();
    std::string message = transfer_text(failure, name);
    // A cancel is no error in the event, which carries no text, yet the caller still gets
    // "cancelled" as a failed result.
    if (failure.fault == stt::TransferFault::Cancelled) {
      emit(name, failure.received, failure.total, "cancelled", std::nullopt);
    } else {
      emit(name, failure.received, failure.total, "error", message);
    }
    return std::unexpected(std::move(message));
  }
  emit(name, done->received, done->total, "done", std::nullopt);
  return support::ok();
}

// Holds the name in the registry for exactly as long as the transfer runs. With a pool the work
// goes to a pool thread and the caller waits; with a null pool it runs right here, for callers
// that are already on such a thread.
support::Result<void> ModelDownloads::registered(
    std::string_view name, std::string_view busy_text, support::WorkerPool* pool,
    std::function<support::Result<void>(const support::CancellationToken&)> transfer) {
  // A refusal returns before anything below can call end(), which would otherwise free the name of
  // the download that is running.
  TRY_ASSIGN(support::CancellationToken cancel, services_.registry->begin(name, busy_text));
  if (!pool) {
    // Already on a pool thread: ended on every way out, a panic included.
    struct End {
      ModelDownloadRegistry& registry;
      std::string_view name;
      ~End() { registry.end(name); }
    } end{*services_.registry, name};
    return transfer(cancel);
  }
  auto task = pool->spawn([transfer = std::move(transfer), cancel] { return transfer(cancel); });
  // The join gives two layers: the outer error means the task itself broke, the inner result is
  // the transfer's own.
  auto joined = task.join();
  // Comes before the join's outcome is looked at, so a task that broke also frees the name for a
  // retry.
  services_.registry->end(name);
  if (!joined) return std::unexpected(fmt::format("download task failed: {}", joined.error().display()));
  return std::move(*joined);
}

support::Result<void> ModelDownloads::ensure_silero_vad_model(support::WorkerPool& pool) {
  return ensure_silero_vad_model_on(&pool);
}

support::Result<void> ModelDownloads::ensure_silero_vad_model_on(support::WorkerPool* pool) {
  const fs::path folder = local_models_dir(services_.sources);
  const fs::path destination = folder / std::string(kSileroModelFileName);
  // Tested by content and not by mere presence, so a damaged file leads to a new download.
  if (is_valid_vad_file(destination)) return support::ok();
  // Capturing this is sound because registered() does not return before the transfer has ended.
  return registered(kSileroModelFileName, kSileroBusy, pool, [this, folder, destination](const auto& cancel) {
    return download_model_file(kSileroModelFileName, services_.settings.url_for(kSileroModelFileName),
                               kSileroExpectedBytes, folder, destination, cancel);
  });
}

// The name must match a catalog row, and the path and address are built from that row, so a
// caller's text cannot lead to another file.
support::Result<void> ModelDownloads::meeting_download_whisper_model(std::string_view name, support::WorkerPool& pool) {
  const WhisperCatalogModel* row = nullptr;
  for (const WhisperCatalogModel& model : kWhisperModelCatalog) {
    if (model.file_name == name) row = &model;
  }
  if (!row) return std::unexpected(fmt::format("unknown model: {}", name));
  const fs::path folder = local_models_dir(services_.sources);
  const fs::path destination = folder / std::string(row->file_name);
  std::error_code error;
  // The error_code form does not throw; a failed lookup counts as absent and leads to the
  // download. An installed file ends the call here, before the Silero step.
  if (fs::is_regular_file(destination, error)) return support::ok();
  // TRY leaves on failure, so Silero is fetched only after the model has arrived. The row pointer
  // stays valid because it points into the constant catalog.
  TRY(registered(row->file_name, kWhisperBusy, &pool, [this, row, folder, destination](const auto& cancel) {
    return download_model_file(row->file_name, services_.settings.url_for(row->file_name), row->size_bytes, folder,
                               destination, cancel);
  }));
  start_background_silero(pool, "[meeting_engine] auto Silero VAD download after whisper model: {}");
  return support::ok();
}

// The address and the size are fixed to the dictation model, while the name, which may differ,
// labels the events and the ".part" file.
support::Result<void> ModelDownloads::download_hinglish_model_task(std::string_view name, const fs::path& folder,
                                                                   const fs::path& destination,
                                                                   const support::CancellationToken& cancel) {
  // The dictation model is the catalog's file, wherever its path puts it.
  return download_model_file(name, services_.settings.url_for(kDictationModelFallbackName),
                             kDictationModelExpectedBytes, folder, destination, cancel);
}

support::Result<void> ModelDownloads::download_dictation_model(support::WorkerPool& pool) {
  const fs::path destination = core::hinglish_model_path(services_.sources.folder_provider());
  std::string name(kDictationModelFallbackName);
  // The name goes into events and messages, so a file name that is not valid UTF-8 is replaced by
  // the standard one.
  if (support::is_valid_utf8(destination.filename().native())) name = destination.filename().native();
  // A bare file name has no parent to create, so the models folder takes that role.
  const fs::path folder =
      destination.has_parent_path() ? destination.parent_path() : local_models_dir(services_.sources);
  if (stt::is_model_file_complete(destination)) return support::ok();
  std::error_code error;
  // The completeness test has failed by now, so a file still here is a partial one. It is removed
  // first, and a failure to remove it ends the call before the download.
  if (fs::is_regular_file(destination, error)) {
    fs::remove(destination, error);
    if (error) return std::unexpected(fmt::format("couldn't remove incomplete speech model: {}", error.message()));
  }
  // The name is copied into the task, while the registry call uses the local string, which
  // outlives the wait.
  TRY(registered(name, kWhisperBusy, &pool, [this, name, folder, destination](const auto& cancel) {
    return download_hinglish_model_task(name, folder, destination, cancel);
  }));
  start_background_silero(pool, "[meeting_engine] auto Silero VAD after dictation model: {}");
  return support::ok();
}

// Returns without waiting for the download to stop; the call that started it then ends with
// "cancelled".
void ModelDownloads::cancel_model_download(std::string_view name) { services_.registry->cancel(name); }

// The warning is a format pattern with one "{}" for the error. It is parsed at run time, so a
// malformed pattern shows up only when a download fails.
void ModelDownloads::start_background_silero(support::WorkerPool& pool, std::string_view warning) {
  // Looks wherever the search looks, not just in the download folder, so a model found elsewhere
  // also spares the download.
  if (resolve_silero_vad_model(services_.sources)) return;
  // The task owns a copy of the services, so it outlives whoever started it; the caller does not wait.
  (void)pool.spawn([services = services_, warning = std::string(warning)] {
    ModelDownloads downloads(services);
    // Passes no pool because this already runs on one of its threads. If Silero is being
    // downloaded elsewhere, the busy refusal ends up as the warning below.
    if (auto installed = downloads.ensure_silero_vad_model_on(nullptr); !installed) {
      support::log::warn(kMeetingLog, fmt::vformat(warning, fmt::make_format_args(installed.error())));
    }
  });
}

}  // namespace hesk::meeting
