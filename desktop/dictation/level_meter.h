#pragma once
// The level meter of a recording take: the recorder's per-block levels become the smoothed
// "voice-level" event of the status bar, at most one per 33 ms, until the take stops recording.
// In meeting mode it also ends the chunk when the speaker pauses.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/shared_app.h"
#include "support/runtime/channel.h"

namespace hesk::dictation {

inline constexpr auto kLevelWait = std::chrono::milliseconds(250);
inline constexpr auto kLevelEmitGap = std::chrono::milliseconds(33);
inline constexpr float kLevelSmoothing = 0.68f;
// Meeting pause detection: a level at or above this is speech, at or below the second silence.
inline constexpr float kSpeechLevel = 0.025f;
inline constexpr float kSilenceLevel = 0.012f;
inline constexpr auto kPauseAfterSpeech = std::chrono::milliseconds(900);
inline constexpr auto kPauseEarliest = std::chrono::milliseconds(700);

struct MeetingContext {
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<std::atomic<bool>> muted;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch;
  std::uint64_t epoch_at_start = 0;
  // Called after a pause ended the meter, to finish the chunk.
  std::function<void()> finish_chunk;

  bool current() const { return active->load() && !muted->load() && epoch->load() == epoch_at_start; }
};

// Thread body; returns when the take no longer records, the channel closes or a meeting pause
// ends the chunk. Always ends with a level of 0.
void run_level_meter(support::Receiver<float> levels, shell::AppHandle app, std::shared_ptr<shell::SharedApp> shared,
                     std::optional<MeetingContext> meeting);

}  // namespace hesk::dictation
