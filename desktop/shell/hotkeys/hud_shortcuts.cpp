/*
 * Runs the action behind a shortcut: moving the status bar, putting it back, switching message
 * polish, or retrying the last dictation. The dispatcher at the end picks one handler, which works
 * on the window, the saved preferences or the executor and keeps no state here. Failures to hide,
 * reset or save are logged, and a failed save is also shown to the user.
 */
#include "desktop/shell/hotkeys/hud_shortcuts.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "core/prefs/prefs_file.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/placement_mode.h"
#include "desktop/shell/status_bar/status_bar_position.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

// One shortcut both opens and closes placement mode; the active flag decides which, so a second
// press ends what the first began.
void toggle_placement(const AppHandle& app) {
  if (!status_bar_placement_active(app)) {
    support::log::info(kDesktopLog, "[status-bar] Shift+Ctrl+/ — enter placement mode");
    enter_status_bar_placement(app, "Drag Tolvane");
    return;
  }
  support::log::info(kDesktopLog, "[status-bar] Shift+Ctrl+/ — finish placement mode");
  // Cleared before the hide is tried, so a failed hide still leaves placement ended and the next
  // press enters it again.
  set_status_bar_placement_active(app, false);
  (void)app.shell().emit("status-bar-placement-finish", support::json::Value(support::json::Object{}));
  // Stays up while pinned or held or while a dictation runs.
  if (auto hidden = hide_status_bar(app, "placement-finish"); !hidden) {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] finish placement hide failed: {}", hidden.error()));
  }
}

void reset_position(const AppHandle& app) {
  support::log::info(kDesktopLog, "[hotkey] Shift+Ctrl+. → reset status bar position");
  // A reset that cannot be scheduled is only logged; placement mode is entered all the same.
  if (auto scheduled = schedule_status_bar_reset(app); !scheduled) {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] reset shortcut failed: {}", scheduled.error()));
  }
  // The reset runs on the event loop and leaves the pill at its default place, from where the
  // user may drag it on.
  enter_status_bar_placement(app, "Centered");
}

void toggle_message_polish(const AppHandle& app) {
  support::log::info(kDesktopLog, "[hotkey] Shift+Ctrl+Space → toggle message polish mode");
  auto environment = shell_environment(app);
  // Loaded at the press itself, so the toggle flips the saved mode and writes the other
  // preferences back as loaded.
  core::DesktopPrefs prefs = core::load_prefs(*environment->folders);
  prefs.message_polish_mode = !prefs.message_polish_mode;
  // Saved before it is announced: if false becomes true but the write fails, the user gets the
  // error and no "Polish mode on" event goes out.
  if (auto saved = core::save_prefs(*environment->folders, prefs); !saved) {
    support::log::warn(kDesktopLog, fmt::format("[message_polish] failed to persist mode toggle: {}", saved.error()));
    emit_voice_error_message(app, kPolishModeSaveFailedMessage);
    return;
  }
  const bool enabled = prefs.message_polish_mode;
  support::log::info(kDesktopLog, fmt::format("[message_polish] mode toggled {}", enabled ? "on" : "off"));
  // Without a window yet the toggle still counts; the page hears the event when it loads.
  (void)present_status_bar(app, "message-polish-mode");
  (void)app.shell().emit("message-polish-mode",
                         support::json::Value(support::json::Object{
                             {"enabled", enabled}, {"message", enabled ? "Polish mode on" : "Polish mode off"}}));
}

void retry_last(const AppHandle& app) {
  // The retry is left to the executor, so this call does not wait for it; the lambda copies the
  // handle because it may outlive the reference.
  support::log::info(kDesktopLog, "[hotkey] ⌃⌥R / Ctrl+Left-Alt+R → full retry of last dictation from saved audio");
  (void)app.executor().execute([app] { retry_latest_failed(app); });
}

}  // namespace

void run_hud_shortcut(const AppHandle& app, hotkey::HudShortcut action) {
  switch (action) {
    case hotkey::HudShortcut::PlacementMode: toggle_placement(app); return;
    case hotkey::HudShortcut::ResetPosition: reset_position(app); return;
    case hotkey::HudShortcut::ToggleMessagePolishMode: toggle_message_polish(app); return;
    case hotkey::HudShortcut::RetryLastFromAudio: retry_last(app); return;
  }
}

}  // namespace hesk::shell
