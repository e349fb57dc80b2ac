#pragma once
// The dictation state machine: one mutex-guarded record shared by the hotkey threads, the tray,
// the commands and the dictation pipeline. Every path that changes the phase does it under the
// lock and reports the new state after letting go (app_snapshot.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/shell/logging/breadcrumbs.h"
#include "recorder/recorder.h"
#include "support/base/result.h"
#include "support/runtime/channel.h"
#include "support/sync/mutex.h"
#include "support/time/clock.h"

namespace hesk::shell {

enum class AppPhase { idle, recording, processing };

// "idle", "recording", "processing": the label the snapshot, the tray and the status bar use.
std::string_view phase_label(AppPhase phase);

// The result of one successful run.
struct ProcessSummary {
  std::string transcript;
  std::string polished;
  std::string model;
  double confidence = 0;
  std::uint64_t transcribe_ms = 0;
  std::uint64_t polish_ms = 0;
  friend bool operator==(const ProcessSummary&, const ProcessSummary&) = default;
};

struct SharedAppRecord {
  // The take being captured; every handle is empty while no capture runs.
  recorder::RecorderHandle recorder;
  std::optional<ProcessSummary> last_result;
  std::optional<std::string> last_error;
  std::optional<support::SteadyTime> recording_started_at;
  AppPhase phase = AppPhase::idle;
};

// The managed state; registered as a shared handle that callbacks and threads clone.
struct SharedApp {
  support::Mutex<SharedAppRecord> record;
};

// A take shorter than this that yields nothing is refused as too short.
inline constexpr auto kShortestTake = std::chrono::milliseconds(500);

// A guard from lock_shared_app: while it lives the lock-holder record names its label. Release
// clears the record before the lock itself is let go, so a reader never sees a stale holder.
class SharedAppGuard {
 public:
  SharedAppGuard(support::MutexGuard<SharedAppRecord> guard, LockHolderRecord& holder)
      : guard_(std::move(guard)), holder_(&holder) {}
  SharedAppGuard(SharedAppGuard&& other) noexcept
      : guard_(std::move(other.guard_)), holder_(std::exchange(other.holder_, nullptr)) {}
  SharedAppGuard& operator=(SharedAppGuard&&) = delete;
  SharedAppGuard(const SharedAppGuard&) = delete;
  SharedAppGuard& operator=(const SharedAppGuard&) = delete;
  ~SharedAppGuard() {
    if (holder_) holder_->clear();
  }

  bool poisoned() const { return guard_.poisoned(); }
  SharedAppRecord& operator*() const { return *guard_; }
  SharedAppRecord* operator->() const { return &*guard_; }

 private:
  support::MutexGuard<SharedAppRecord> guard_;
  LockHolderRecord* holder_;
};

// Waits for the lock as long as it takes and never fails: a poisoned lock is taken over with the
// WARN "[lock] recovering poisoned SharedApp lock for {label}" and the breadcrumb
// "lock:poison_recovered", on every call that finds it so. Records `label` and the time (on
// `clock`) in `holder`.
SharedAppGuard lock_shared_app(SharedApp& app, std::string_view label, const support::Clock& clock,
                               LockHolderRecord& holder);
// The same on the real clock and the process-wide lock-holder record.
SharedAppGuard lock_shared_app(SharedApp& app, std::string_view label);

// What stopping the recorder gives the finish: the channel the take's audio arrives on, and
// whether the take lasted under half a second.
struct StoppedTake {
  support::Receiver<recorder::CapturedAudio> audio;
  bool under_half_second = false;
};

// Asks the recorder of a recording take to stop and moves the phase to processing. Errors: "not
// recording" (phase not recording; nothing changes); "recording too short" or "no audio captured"
// when the recorder had no capture to stop (the phase is then processing too: the caller ends the
// take with fail_to_idle_snapshot).
support::Result<StoppedTake> stop_recorder(SharedAppRecord& record, support::SteadyTime now);

// Whether a stop error is the too-short refusal (the hold-to-record hint follows it).
bool is_recording_too_short(std::string_view error);

}  // namespace hesk::shell
