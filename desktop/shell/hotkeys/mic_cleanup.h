#pragma once
// After a record-key or assistant release: the microphone clean-up thread, and the drain that
// lets a stopped recorder deliver its audio into nothing.

#include <chrono>
#include <memory>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "recorder/capture.h"
#include "support/runtime/channel.h"
#include "support/time/clock.h"

namespace hesk::shell {

// How long a stopped recorder is given to deliver the audio nobody wants: it owns the take's
// buffer until it does, and a recorder that never answers must not keep a thread and the buffer
// for the rest of the run.
inline constexpr auto kStoppedAudioWait = std::chrono::seconds(3);

// Runs the pipeline's microphone clean-up with these values on its own detached thread; a
// thread that cannot be started is ignored (the release itself goes on). `reason` is
// "record_hotkey_release" or "kelo_hotkey_release".
void spawn_release_mic_cleanup(std::shared_ptr<SharedApp> shared, const AppHandle& app,
                               std::shared_ptr<backend_client::BackendState> backend, std::string reason);

// Waits up to kStoppedAudioWait on `clock` for the stopped recorder's audio (or the channel's
// close), drops whatever came, and lets go of the channel.
void discard_stopped_audio(support::Receiver<recorder::CapturedAudio> audio, const support::Clock& clock);
// Runs discard_stopped_audio on its own detached thread, on the app's clock; panics when the
// thread cannot be started.
void spawn_discard_stopped_audio(support::Receiver<recorder::CapturedAudio> audio, const AppHandle& app);

}  // namespace hesk::shell
