/*
 * Guards the dictation record and carries a take from recording to processing. Locking first takes
 * the mutex, then notes the holder, and hands both to a guard whose destructor undoes them in
 * reverse. Stopping works on a record the caller has already locked, and its refusal text is what
 * is_recording_too_short later compares.
 */
#include "desktop/shell/state/shared_app.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kTooShort = "recording too short";

}  // namespace

std::string_view phase_label(AppPhase phase) {
  switch (phase) {
    case AppPhase::idle: return "idle";
    case AppPhase::recording: return "recording";
    case AppPhase::processing: return "processing";
  }
  return "idle";
}

SharedAppGuard lock_shared_app(SharedApp& app, std::string_view label, const support::Clock& clock,
                               LockHolderRecord& holder) {
  support::MutexGuard<SharedAppRecord> guard = app.record.lock();
  if (guard.poisoned()) {
    support::log::warn(kDesktopLog,
                       [&] { return fmt::format("[lock] recovering poisoned SharedApp lock for {}", label); });
    push_breadcrumb_str("lock:poison_recovered");
  }
  // Set only once the lock is held, so the record names the owner and not a thread still waiting.
  holder.set(std::string(label), diag_now_ms(clock));
  return SharedAppGuard(std::move(guard), holder);
}

SharedAppGuard lock_shared_app(SharedApp& app, std::string_view label) {
  return lock_shared_app(app, label, *support::real_clock(), shared_app_lock_record());
}

support::Result<StoppedTake> stop_recorder(SharedAppRecord& record, support::SteadyTime now) {
  if (record.phase != AppPhase::recording) return std::unexpected(std::string("not recording"));
  // A take started 300 ms ago is short, one of exactly 500 ms is not; without a start time it
  // counts as long. Shortness alone refuses nothing: with audio it is only passed on as a flag.
  bool short_take = record.recording_started_at && now - *record.recording_started_at < kShortestTake;
  std::optional<support::Receiver<recorder::CapturedAudio>> audio = recorder::request_recorder_stop(record.recorder);
  record.phase = AppPhase::processing;
  if (!audio) return std::unexpected(std::string(short_take ? kTooShort : "no audio captured"));
  return StoppedTake{std::move(*audio), short_take};
}

// Exact: a longer error that merely mentions the refusal is another failure.
bool is_recording_too_short(std::string_view error) { return error == kTooShort; }

}  // namespace hesk::shell
