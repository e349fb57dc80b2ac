/*
 * Resolves the saved-audio path for an audio id and then writes the failed take's WAV there,
 * logging a warning and returning false when either step fails, which tells keep_failed_take in
 * the finish pipeline that there is no recording to offer for retry.
 */
#include "desktop/dictation/failed_run.h"

#include "desktop/dictation/log_targets.h"

#include <fmt/format.h>

#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/recovery/saved_recording.h"
#include "support/log/log.h"

namespace hesk::dictation {
bool keep_take_audio(const core::FolderProvider& folders, std::string_view audio_id, std::string_view wav) {
  auto path = shell::saved_audio_path(folders, audio_id);
  if (!path) {
    support::log::warn(kDictationLog, fmt::format("[retry] could not keep the failed take's audio: {}", path.error()));
    return false;
  }
  if (auto kept = shell::write_saved_recording(*path, wav); !kept) {
    support::log::warn(kDictationLog, fmt::format("[retry] could not keep the failed take's audio at {}: {}",
                                                  path->string(), kept.error()));
    return false;
  }
  support::log::info(kDictationLog, fmt::format("[retry] kept the failed take's audio audio_id={}", audio_id));
  return true;
}

}  // namespace hesk::dictation
