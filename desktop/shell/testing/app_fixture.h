#pragma once
// An application handle over the recording shell, a manual clock, fresh managed states and real
// task pools, for tests of anything that takes an AppHandle.

#include <memory>

#include "desktop/shell/app_handle.h"
#include "platform/shell/fake/recording_shell.h"
#include "support/time/manual_clock.h"

namespace hesk::shell::testing {

struct AppFixture {
  explicit AppFixture(platform::fake::Facilities facilities = {})
      : shell(std::make_shared<platform::fake::RecordingShell>(facilities)),
        clock(std::make_shared<support::ManualClock>()),
        states(std::make_shared<support::ManagedState>()),
        app(AppServices{shell, states, std::make_shared<support::Executor>(), std::make_shared<support::BlockingPool>(),
                        clock}) {}
  // A post still queued keeps what it captured, often this application, whose shell holds the
  // queue: dropped here, as an ended main loop drops them, or the whole application would leak.
  ~AppFixture() { shell->fake_main_thread().discard_pending(); }
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  std::shared_ptr<platform::fake::RecordingShell> shell;
  std::shared_ptr<support::ManualClock> clock;
  std::shared_ptr<support::ManagedState> states;
  AppHandle app;
};

}  // namespace hesk::shell::testing
