/*
 * Starts two detached jobs for the end of a take: the pipeline's microphone clean-up, and the
 * draining of audio nobody will use.
 */
#include "desktop/shell/hotkeys/mic_cleanup.h"

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "support/base/panic.h"
#include "support/log/log.h"

namespace hesk::shell {

void spawn_release_mic_cleanup(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                               std::shared_ptr<backend_client::BackendState> backend, std::string reason) {
  // Covers only the start of the thread. A panic in the lambda's body happens on the new thread,
  // outside this try.
  try {
    spawn_hotkey_thread("mic-cleanup", [shared = std::move(shared), app, backend = std::move(backend),
                                        reason = std::move(reason)]() mutable {
      // With no pipeline registered the thread simply ends.
      if (auto pipeline = app.try_state<DictationPipeline>()) {
        pipeline->run_mic_cleanup(std::move(shared), app, std::move(reason), std::move(backend));
      }
    });
  } catch (const support::Panic&) {
    // The clean-up is a safety net; the release goes on without it.
  }
}

void discard_stopped_audio(support::Receiver<recorder::CapturedAudio> audio, const support::Clock& clock) {
  (void)audio.recv_until(clock.now() + kStoppedAudioWait);
}
void spawn_discard_stopped_audio(support::Receiver<recorder::CapturedAudio> audio, const AppHandle& app) {
  // The thread owns the receiver and keeps its own hold on the clock, so the caller may return at
  // once.
  spawn_hotkey_thread("discard-audio", [audio = std::move(audio), clock = app.shared_clock()]() mutable {
    discard_stopped_audio(std::move(audio), *clock);
  });
}

}  // namespace hesk::shell
