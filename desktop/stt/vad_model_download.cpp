/*
 * Asks a source for the voice-activity model and turns a failure into a warning, so neither
 * function passes the error to its caller.
 */
#include "desktop/stt/vad_model_download.h"

#include <fmt/format.h>

#include "support/log/log.h"

namespace hesk::stt {

void download_vad_model_task(VadModelSource& source) {
  if (auto installed = source.ensure_silero_vad_model(); !installed) {
    support::log::warn("hesk_desktop", fmt::format("[stt] Silero VAD download failed: {}", installed.error()));
  }
}

support::JoinHandle<void> spawn_download_vad_model(support::Executor& executor,
                                                   std::shared_ptr<VadModelSource> source) {
  // The task owns a share of the source, so it stays alive even when the caller drops its own
  // pointer.
  return executor.spawn([source = std::move(source)] { download_vad_model_task(*source); });
}

}  // namespace hesk::stt
