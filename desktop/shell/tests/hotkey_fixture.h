#pragma once
// The shell fixture with what the hotkey paths read: the long-dictation and meeting-mode states,
// the route and backend states, a captured diagnostics sink and the callbacks' context. The
// process-wide flags start false. The stand-in pipeline can be told to behave as the real start
// and finish do with the flags; hotkey threads still alive at the end are run out on the clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/hotkeys/hotkey_context.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/hotkeys/hotkey_threads.h"
#include "desktop/shell/hotkeys/long_dictation.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::shell::testing {

// One of the long-dictation flags, for tables over them.
using LongDictationFlag = std::shared_ptr<std::atomic<bool>> LongDictationState::*;

struct CapturedDiagnostic {
  std::string type;
  core::DiagnosticSeverity severity;
  support::json::Value context;
};

class HotkeyTest : public ShellStateTest {
 protected:
  HotkeyTest() {
    reset_hotkey_flags_for_tests();
    fx.states->manage(long_dictation);
    fx.states->manage(meeting);
    fx.states->manage(routes);
    fx.states->manage(backend);
    replace_diagnostic_sink_for_tests(
        [this](std::string_view type, core::DiagnosticSeverity severity, support::json::Value context) {
          std::lock_guard lock(diagnostics_mutex);
          diagnostics.push_back({std::string(type), severity, std::move(context)});
        });
    context = make_hotkey_context(fx.app, shared);
  }

  ~HotkeyTest() override {
    run_clock_until_threads_end(std::chrono::milliseconds(25));
    replace_diagnostic_sink_for_tests(nullptr);
    reset_hotkey_flags_for_tests();
  }

  // Keeps moving the clock by `step` whenever something waits on it, until every hotkey thread
  // has ended. Real time only bounds the wait.
  void run_clock_until_threads_end(support::Duration step) {
    const auto give_up = std::chrono::steady_clock::now() + kRealBound;
    while (live_hotkey_threads() > 0 && std::chrono::steady_clock::now() < give_up) {
      if (fx.clock->wait_for_waiters(1, std::chrono::milliseconds(5))) fx.clock->advance(step);
    }
    ASSERT_EQ(live_hotkey_threads(), 0u) << "a hotkey thread is still running";
  }

  // Waits for the threads without moving the clock: for paths that never wait on it.
  void await_threads() { ASSERT_TRUE(wait_for_hotkey_threads(kRealBound)) << "a hotkey thread is still running"; }

  // Moves the clock by `step`, `times` times, each once `waiters` things wait on it.
  void step_clock(int times, support::Duration step, std::size_t waiters = 1) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(fx.clock->wait_for_waiters(waiters, kRealBound)) << "step " << i;
      fx.clock->advance(step);
    }
  }

  // The stand-in's start behaves as the pipeline's does with the flags: in flight while it runs
  // (`start_delay` on the clock), then recording, locking a pending long dictation.
  void start_records_like_the_pipeline(support::Duration delay = {}) {
    dictation->start_delay = delay;
    dictation->on_start_entered = [](SharedApp&) { recording_start_in_flight() = true; };
    dictation->on_start = [this](SharedApp& app) {
      app.record.lock()->phase = AppPhase::recording;
      if (long_dictation->lock_pending->exchange(false)) emit_long_dictation_locked(fx.app);
      recording_start_in_flight() = false;
    };
  }
  // The stand-in's finish clears the request and the lock, and leaves the take processing.
  void finish_processes_like_the_pipeline() {
    dictation->on_finish = [this](SharedApp& app) {
      finish_queued() = false;
      long_dictation->locked->store(false);
      long_dictation->lock_pending->store(false);
      app.record.lock()->phase = AppPhase::processing;
    };
  }

  std::vector<std::string> crumbs() const {
    std::vector<std::string> out;
    const support::json::Value trail = recent_breadcrumbs();
    for (const auto& entry : *trail.get_array()) out.push_back(*entry["ev"].get_string());
    return out;
  }
  std::size_t crumb_count(std::string_view ev) const {
    std::size_t n = 0;
    for (const auto& crumb : crumbs()) n += crumb == ev ? 1 : 0;
    return n;
  }
  std::size_t emitted_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& event : fx.shell->emitted()) n += event.name == name ? 1 : 0;
    return n;
  }
  std::vector<CapturedDiagnostic> diagnostics_of(std::string_view type) {
    std::lock_guard lock(diagnostics_mutex);
    std::vector<CapturedDiagnostic> out;
    for (const auto& d : diagnostics) {
      if (d.type == type) out.push_back(d);
    }
    return out;
  }
  AppPhase phase() { return shared->record.lock()->phase; }

  std::shared_ptr<LongDictationState> long_dictation = std::make_shared<LongDictationState>();
  std::shared_ptr<MeetingModeState> meeting = std::make_shared<MeetingModeState>();
  std::shared_ptr<RecordingRouteState> routes = std::make_shared<RecordingRouteState>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::mutex diagnostics_mutex;
  std::vector<CapturedDiagnostic> diagnostics;
  HotkeyContext context{.app = fx.app, .shared = shared, .backend = backend, .long_dictation = {}, .meeting = {}};
};

}  // namespace hesk::shell::testing
