#pragma once
// The app fixture with what the dictation-state, status-bar and tray code reads: a private
// app-data folder, a hermetic environment, the shared dictation state, the status-bar flags and
// recording stand-ins for the dictation pipeline and meeting processing. Hide tasks left
// sleeping on the manual clock are run out at the end, so no worker outlives the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/paths/fixed_folder_provider.h"
#include "core/paths/testing/temp_folder.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shared_app.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/shell/testing/recording_dictation.h"
#include "desktop/shell/tray/tray_menu.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell::testing {

// A bound on real waits for another thread to reach the manual clock; never a pause.
inline constexpr auto kRealBound = std::chrono::seconds(10);

class ShellStateTest : public ::testing::Test {
 protected:
  ShellStateTest() {
    auto folders = std::make_shared<core::FixedFolderProvider>();
    folders->local_app_data_folder = temp.path() / "data";
    folders->temp_folder = temp.path() / "tmp";
    this->folders = folders;
    replace_process_breadcrumbs_for_tests(
        std::make_shared<BreadcrumbTrail>(fx.clock, temp.path() / "logs" / "crash-breadcrumbs.jsonl"));
    set_status_bar_suppressed(false);
    environment->folders = folders;
    environment->env = env;
    environment->http.clock = fx.clock;
    // No proxy or other variable of the machine reaches the requests.
    environment->http.env = std::make_shared<const support::Env>(support::Env::hermetic());
    fx.states->manage(environment);
    fx.states->manage(shared);
    fx.states->manage(sessions);
    fx.states->manage(hide_gen);
    fx.states->manage(hold);
    fx.states->manage(interactive);
    fx.states->manage<DictationPipeline>(dictation);
    fx.states->manage<MeetingProcessing>(meetings);
  }

  ~ShellStateTest() override {
    // A pending hide is due 2.6 s after it starts waiting, and a hide task may start its wait after
    // any one move of the clock; so the clock keeps moving until the pool has run dry and its
    // workers have ended, while the fixture still holds the application.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      fx.app.executor().shutdown();
      stopped = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped && std::chrono::steady_clock::now() < give_up) {
      fx.clock->advance(kStatusBarIdleHide + std::chrono::seconds(1));
      (void)fx.clock->wait_for_waiters(1, std::chrono::milliseconds(10));
    }
    stopper.join();
    set_status_bar_suppressed(false);
    replace_process_breadcrumbs_for_tests(nullptr);
  }

  // Before the code under test runs: its tasks read the environment without a lock.
  void set_env(std::string name, std::string value) { environment->env.set(std::move(name), std::move(value)); }

  void set_phase(AppPhase phase) { shared->record.lock()->phase = phase; }

  // Panics while holding the dictation lock, leaving it poisoned.
  void poison_shared_app() {
    try {
      auto guard = shared->record.lock();
      throw std::runtime_error("boom while holding the dictation state");
    } catch (const std::runtime_error&) {
    }
  }

  // Runs `body` as the event loop would, so posts it makes to itself apply at once.
  void on_event_loop(std::function<void()> body) {
    fx.shell->fake_main_thread().post("test", std::move(body));
    fx.shell->fake_main_thread().run_pending();
  }

  std::vector<std::string> emitted_names() const {
    std::vector<std::string> names;
    for (const auto& event : fx.shell->emitted()) names.push_back(event.name);
    return names;
  }

  support::log::testing::ScopedRecordingLogger logger;
  core::testing::TempFolder temp;
  AppFixture fx;
  std::shared_ptr<const core::FolderProvider> folders;
  support::Env env = support::Env::hermetic();
  std::shared_ptr<ShellEnvironment> environment = std::make_shared<ShellEnvironment>();
  std::shared_ptr<SharedApp> shared = std::make_shared<SharedApp>();
  std::shared_ptr<RecordingSessionState> sessions = std::make_shared<RecordingSessionState>();
  std::shared_ptr<StatusBarHideGen> hide_gen = std::make_shared<StatusBarHideGen>();
  std::shared_ptr<StatusBarPersistentHold> hold = std::make_shared<StatusBarPersistentHold>();
  std::shared_ptr<StatusBarInteractive> interactive = std::make_shared<StatusBarInteractive>();
  std::shared_ptr<RecordingDictation> dictation = std::make_shared<RecordingDictation>();
  std::shared_ptr<RecordingMeetingProcessing> meetings = std::make_shared<RecordingMeetingProcessing>();
};

}  // namespace hesk::shell::testing
