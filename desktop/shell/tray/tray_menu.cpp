/*
 * Builds the tray icon and keeps it in step with the dictation phase. setup_tray picks the first
 * menu and installs a click handler, which hands item ids to on_tray_menu_event; from there a
 * click goes to dictation, the main window, the polish trigger or exit. refresh_tray rebuilds
 * title and menu from a state label and applies them on the event loop, directly when already
 * there, else by posting and waiting for a bounded time, and then updates the status bar.
 */
#include "desktop/shell/tray/tray_menu.h"

#include "desktop/shell/logging/log_targets.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tray/tray_icon.h"
#include "desktop/shell/tray/tray_polish.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// Shared by the waiting thread and the posted task. `done` is read and written under `mutex`, so a
// task that finishes before the wait begins is still noticed.
struct Applied {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

// Runs `apply` on the event loop and waits for it at most kTrayApplyWait.
void apply_on_event_loop(const AppHandle& app, std::function<void()> apply) {
  // Waiting on the loop's own thread would block the very task being waited for.
  if (app.shell().main_thread().is_current()) {
    apply();
    return;
  }
  // Owned by both sides, because after a timeout this function returns while the task may still
  // run and set `done`.
  auto applied = std::make_shared<Applied>();
  bool posted = app.shell().main_thread().post("tray.refresh", [applied, apply = std::move(apply)] {
    apply();
    std::lock_guard lock(applied->mutex);
    applied->done = true;
    applied->done_cv.notify_all();
  });
  if (!posted) {
    support::log::debug(kDesktopLog, "[tray] event loop no longer runs; tray not refreshed");
    return;
  }
  std::unique_lock lock(applied->mutex);
  if (!app.clock().wait_until(lock, applied->done_cv, app.clock().now() + kTrayApplyWait,
                              [&] { return applied->done; })) {
    support::log::warn(kDesktopLog,
                       fmt::format("[tray] tray update not applied within {}ms; going on without waiting",
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kTrayApplyWait).count()));
  }
}

}  // namespace

platform::Menu build_tray_menu(std::string_view state_label) {
  platform::Menu menu;
  // Only "recording" gives the stop label, so "processing" also reads "Start recording", but with
  // false as the third argument. on_tray_menu_event ignores a toggle in that phase as well.
  menu.item("tray_toggle", state_label == "recording" ? "Stop recording" : "Start recording",
            state_label != "processing")
      .separator()
      .item("tray_polish_message_polish", "Polish My Message")
      .item("tray_polish_professional", "English")
      .item("tray_polish_hinglish", "Hinglish")
      .separator()
      .item("show", "Open Tolvane")
      .item("settings", "Settings\u2026")
      .separator()
      .item("quit", "Quit Tolvane");
  return menu;
}

platform::Menu fallback_tray_menu() {
  platform::Menu menu;
  menu.item("show", "Open Tolvane").separator().item("quit", "Quit Tolvane");
  return menu;
}

void refresh_tray(const AppHandle& app, std::string_view state_label) {
  if (std::shared_ptr<platform::Tray> tray = app.shell().tray(kTrayId)) {
    // An empty title clears the recording mark once the phase has moved on.
    std::string title(state_label == "recording" ? kRecordingTrayTitle : std::string_view{});
    platform::Menu menu = build_tray_menu(state_label);
    // The closure owns the tray, title and menu, so it can still run after this call has timed out
    // and returned.
    apply_on_event_loop(app, [tray, title = std::move(title), menu = std::move(menu)]() mutable {
      (void)tray->set_title(std::move(title));
      (void)tray->set_menu(std::move(menu));
    });
  }
  (void)sync_status_bar(app, state_label);
}

void show_main_window(platform::Shell& shell) {
  auto window = shell.window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimise();
  (void)window->set_focus();
}

// The part of a polish id after "tray_polish_" is passed on as the tone, so
// "tray_polish_professional" asks for "professional".
void on_tray_menu_event(const AppHandle& app, const std::string& item_id) {
  if (item_id == "tray_toggle") {
    auto shared = app.try_state<SharedApp>();
    if (!shared) return;
    // Copied out under the lock, which is released before dictation is started or stopped. A
    // poisoned lock drops the click.
    AppPhase phase;
    {
      auto guard = shared->record.lock();
      if (guard.poisoned()) return;
      phase = guard->phase;
    }
    if (phase == AppPhase::idle) {
      begin_recording(shared, app);
    } else if (phase == AppPhase::recording) {
      finish_recording(shared, app, app.try_state<backend_client::BackendState>());
    }
  } else if (item_id == "show") {
    show_main_window(app.shell());
  } else if (item_id == "settings") {
    show_main_window(app.shell());
    (void)app.shell().emit("nav-settings", support::json::Value(nullptr));
  } else if (item_id == "quit") {
    app.shell().exit(0);
  } else if (item_id.starts_with("tray_polish_")) {
    (void)trigger_tray_polish(app, item_id.substr(std::string_view("tray_polish_").size()));
  } else {
    // Output-language and smart-repair ids are offered by no item, so they land here too.
    support::log::warn(kDesktopLog, fmt::format("[tray] unhandled menu id={}", item_id));
  }
}

support::Result<void> setup_tray(const AppHandle& app, const std::shared_ptr<SharedApp>& shared) {
  std::optional<std::string> state_label;
  {
    // The guard ends with this block, so the tray is built without holding the dictation lock.
    auto guard = shared->record.lock();
    if (!guard.poisoned()) state_label = build_app_snapshot(*guard, *shell_environment(app)->folders).state;
  }
  platform::TrayBuilder builder;
  builder.id = std::string(kTrayId);
  builder.tooltip = std::string(kTrayTooltip);
  builder.menu = state_label ? build_tray_menu(*state_label) : fallback_tray_menu();
  if (auto icon = decode_tray_icon()) {
    builder.icon = std::move(*icon);
  } else {
    support::log::warn(kDesktopLog, fmt::format("[tray] {}; building the tray without an icon", icon.error()));
  }
  builder.on_menu_click = [weak = WeakAppHandle(app)](const std::string& item_id) {
    // Locking gives a strong handle for the length of the click; once the application is gone the
    // click does nothing.
    std::optional<AppHandle> target = weak.lock();
    if (!target) return;
    run_guarded_callback("tray.menu_event", [&] { on_tray_menu_event(*target, item_id); });
  };
  TRY(app.shell().build_tray(std::move(builder)));
  return support::ok();
}

}  // namespace hesk::shell
