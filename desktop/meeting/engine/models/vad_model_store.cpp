/*
 * Passes requests for the Silero model to the meeting downloads, run on the app's blocking pool,
 * and builds the store that does so.
 */
#include "desktop/meeting/engine/models/vad_model_store.h"

namespace hesk::meeting {

support::Result<void> MeetingVadModelStore::ensure_silero_vad_model() {
  // The store keeps only a weak handle; the locked one holds the app until the download call
  // returns.
  std::optional<shell::AppHandle> app = app_.lock();
  if (!app) return std::unexpected(std::string("the program is closing"));
  return downloads_.ensure_silero_vad_model(app->blocking_pool());
}

std::shared_ptr<MeetingVadModelStore> meeting_vad_model_store(const shell::AppHandle& app,
                                                              std::shared_ptr<const core::FolderProvider> folders) {
  ModelDownloadServices services;
  services.sources.folders = std::move(folders);
  services.progress = app_model_download_progress(app);
  return std::make_shared<MeetingVadModelStore>(app, std::move(services));
}

}  // namespace hesk::meeting
