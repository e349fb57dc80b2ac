#pragma once
// The voice-activity model source dictation downloads from: the meeting model store, so the
// dictation and meeting downloads of the Silero model share one registry, one address and one
// progress event.

#include "desktop/meeting/engine/models/model_downloads.h"
#include "desktop/shell/app_handle.h"
#include "desktop/stt/vad_model_download.h"

namespace hesk::meeting {

class MeetingVadModelStore final : public stt::VadModelSource {
 public:
  // Transfers run on the blocking pool of `app`.
  MeetingVadModelStore(const shell::AppHandle& app, ModelDownloadServices services)
      : app_(app), downloads_(std::move(services)) {}
  // Fails when the program has ended.
  support::Result<void> ensure_silero_vad_model() override;

 private:
  shell::WeakAppHandle app_;
  ModelDownloads downloads_;
};

// The store over `folders`, its progress sent to the windows of `app`, and the build's settings.
std::shared_ptr<MeetingVadModelStore> meeting_vad_model_store(const shell::AppHandle& app,
                                                              std::shared_ptr<const core::FolderProvider> folders);

}  // namespace hesk::meeting
