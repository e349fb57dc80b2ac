#pragma once
// What the shell adds to dictation's meeting mode: the ceiling that finishes a chunk once it has
// recorded for 30 seconds, and the cancel that throws the current chunk away when meeting mode is
// left or muted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/shared_app.h"
#include "recorder/capture.h"
#include "support/runtime/channel.h"
#include "support/runtime/join_handle.h"

namespace hesk::shell {

inline constexpr auto kMeetingChunkCeiling = std::chrono::seconds(30);

// Body of the ceiling task: sleeps the ceiling on the app's clock, then finishes the chunk that is
// recording, but only while meeting mode is still active, not stopping and of `generation`. It
// does not know which chunk started it: a later chunk of the same meeting mode recording then is
// finished too.
void meeting_time_ceiling(MeetingModeState meeting, std::uint64_t generation, std::shared_ptr<SharedApp> shared,
                          std::shared_ptr<backend_client::BackendState> backend, const AppHandle& app);
// Starts meeting_time_ceiling on the app's executor; the start does not wait for it.
support::JoinHandle<void> spawn_meeting_time_ceiling(MeetingModeState meeting, std::uint64_t generation,
                                                     std::shared_ptr<SharedApp> shared,
                                                     std::shared_ptr<backend_client::BackendState> backend,
                                                     const AppHandle& app);

// Throws away the chunk being recorded. Always: the last finish time, the long-dictation reset,
// the crash-recovery tap, the developer-problem mark and the route. Only while recording: the
// recorder is stopped, the state goes idle and is announced (after the lock is let go), and a
// drain thread waits for the stopped recorder's audio. `reason` is only logged.
void cancel_meeting_mode_recording(std::shared_ptr<SharedApp> shared, const AppHandle& app, std::string_view reason);

// The cancel's drain: as discard_stopped_audio, bounded the same way.
void drain_cancelled_audio(support::Receiver<recorder::CapturedAudio> audio, const support::Clock& clock);

}  // namespace hesk::shell
