/*
 * Loops over the incoming levels with a bounded wait, smooths them for display and, for a meeting,
 * watches the raw level for speech followed by silence. The shared record is only try-locked on
 * each pass, so a busy lock counts as no news and the loop goes on; the blocking lock is taken
 * once, when a pause has been found. Every way out of the loop leads to the closing level of 0,
 * and finish_chunk can run only after that.
 */
#include "desktop/dictation/level_meter.h"

#include "desktop/dictation/log_targets.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

void emit_level(const shell::AppHandle& app, float level) {
  support::json::Object payload;
  // Clamping would let NaN through, since every comparison with it is false, and JSON has no
  // number for it; such a level is sent as null.
  if (std::isfinite(level)) {
    payload["level"] = static_cast<double>(std::clamp(level, 0.0f, 1.0f));
  } else {
    payload["level"] = nullptr;
  }
  app.events().emit("voice-level", support::json::Value(std::move(payload)));
}

// The phase when the lock is free right now; none when it is busy.
std::optional<shell::AppPhase> phase_if_free(shell::SharedApp& shared) {
  auto guard = shared.record.try_lock();
  if (!guard) return std::nullopt;
  return (*guard)->phase;
}

}  // namespace

void run_level_meter(support::Receiver<float> levels, shell::AppHandle app, std::shared_ptr<shell::SharedApp> shared,
                     std::optional<MeetingContext> meeting) {
  support::Clock& clock = app.clock();
  const support::SteadyTime started = clock.now();
  // So the first level is shown at once.
  support::SteadyTime last_emit = started - std::chrono::milliseconds(40);
  support::SteadyTime last_speech = started;
  bool heard_speech = false;
  bool pause_finish = false;
  float smoothed = 0;

  while (true) {
    // The wait is bounded so that the phase is still checked when the channel stays open but
    // brings no levels.
    auto next = levels.recv_until(clock.now() + kLevelWait);
    if (!next) {
      if (next.error() == support::RecvError::Timeout) {
        auto phase = phase_if_free(*shared);
        if (phase && *phase != shell::AppPhase::recording) {
          support::log::warn(kDictationLog,
                             "[record] level stream still open after recording ended — stopping visualizer");
          break;
        }
        continue;
      }
      break;  // the recorder let go of its senders
    }
    const float level = *next;
    auto phase = phase_if_free(*shared);
    if (phase && *phase != shell::AppPhase::recording) {
      support::log::warn(kDictationLog, "[record] received mic level after recording ended — stopping visualizer");
      break;
    }
    // Each level moves the value by 32 percent of the difference: from 0, two levels of 0.5 give
    // 0.16 and then 0.2688. This runs for each block, also for those that are not emitted.
    smoothed = kLevelSmoothing * smoothed + (1.0f - kLevelSmoothing) * level;
    const support::SteadyTime now = clock.now();
    if (now - last_emit >= kLevelEmitGap) {
      emit_level(app, smoothed);
      last_emit = now;
    }
    if (meeting && meeting->current()) {
      // Tests the raw level, as the smoothed one lags behind. Levels between 0.012 and 0.025
      // neither renew last_speech nor end the chunk. With speech last heard 200 ms after the
      // start, a silent block at 1100 ms is the first that can finish it.
      if (level >= kSpeechLevel) {
        heard_speech = true;
        last_speech = now;
      } else if (level <= kSilenceLevel && heard_speech && now - last_speech >= kPauseAfterSpeech &&
                 now - started >= kPauseEarliest) {
        // The phase is read again under a real lock, because the try above may have found it busy
        // and learned nothing. Leaving the block frees the lock before finish_chunk is called.
        auto guard = shell::lock_shared_app(*shared, "meeting pause");
        const bool recording = guard->phase == shell::AppPhase::recording;
        if (recording) support::log::info(kDictationLog, "[meeting_mode] pause detected — finishing chunk");
        pause_finish = recording;
        break;
      }
    }
  }
  emit_level(app, 0.0f);
  // pause_finish is set only inside the meeting branch, so meeting holds a value here. The
  // callback is tested because calling an empty std::function throws.
  if (pause_finish && meeting->finish_chunk) meeting->finish_chunk();
}

}  // namespace hesk::dictation
