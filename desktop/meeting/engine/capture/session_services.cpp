/*
 * Adapts the two capture threads to the one launcher signature the session start calls. Each
 * launcher keeps its own layers, moves the per-track ends out of the start record into that
 * thread's inputs, and returns the thread handle or an error text.
 */
#include "desktop/meeting/engine/capture/session_services.h"

#include <string>
#include <utility>

#include "desktop/meeting/model/meeting_paths.h"
#include "support/base/panic.h"

namespace hesk::meeting {

CaptureLauncher mic_capture_launcher(MicCaptureDeps deps) {
  // The kept deps are const inside the call, so each launch passes a copy and the launcher can
  // serve later sessions.
  return [deps = std::move(deps)](CaptureThreadStart start) -> support::Result<support::ThreadHandle> {
    try {
      return spawn_mic_capture(
          MicCaptureInputs{std::move(start.wav_path), std::move(start.muted), std::move(start.live),
                           std::move(start.stop), std::move(start.ready), std::move(start.monitor)},
          deps, std::move(start.done));
    } catch (const support::Panic& refused) {
      // Covers only the launch itself. start_capture adds its "failed to spawn" prefix to this
      // text and stores it as the track's error.
      return std::unexpected(std::string(refused.what()));
    }
  };
}

CaptureLauncher system_audio_capture_launcher(SystemAudioCaptureDeps deps) {
  return [deps = std::move(deps)](CaptureThreadStart start) -> support::Result<support::ThreadHandle> {
    try {
      // The inputs are filled by position, in a different order from the microphone's, and the
      // done sender travels inside them.
      return spawn_system_audio_capture(
          SystemAudioCaptureInputs{std::move(start.stop), std::move(start.ready), std::move(start.done),
                                   std::move(start.live), std::move(start.wav_path), std::move(start.muted),
                                   std::move(start.monitor)},
          deps);
    } catch (const support::Panic& refused) {
      return std::unexpected(std::string(refused.what()));
    }
  };
}

std::filesystem::path session_meetings_dir(const MeetingSessionServices& services) {
  // The folder provider must be set, as it is dereferenced without a check.
  return meetings_dir(*services.folders);
}

}  // namespace hesk::meeting
