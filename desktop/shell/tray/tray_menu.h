#pragma once
// The tray icon's menu and its clicks, the refresh that brings the icon and the status bar in
// line with the dictation phase, the tray's set-up, and the cache of the backend preferences the
// tray and the hints read without waiting for the backend.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "platform/shell/tray.h"
#include "support/base/result.h"
#include "support/sync/mutex.h"

namespace hesk::shell {

inline constexpr std::string_view kTrayId = "hesk";
inline constexpr std::string_view kTrayTooltip = "Tolvane — Glossmere Studio";
// Shown beside the icon while recording, where the platform shows tray titles.
inline constexpr std::string_view kRecordingTrayTitle = " \u25CF REC";
// How long refresh_tray, called off the event loop, waits for the loop to apply the title and
// menu. Its callers may hold locks the loop's own work waits for, so an unbounded wait could
// freeze both; past this the change still applies whenever the loop gets to it.
inline constexpr auto kTrayApplyWait = std::chrono::seconds(2);

struct TrayCacheValues {
  std::string output_language = "hinglish";
  std::string record_hotkey = "caps_lock";
  std::optional<std::string> custom_prompt;
  friend bool operator==(const TrayCacheValues&, const TrayCacheValues&) = default;
};

// Managed state: the three backend preferences kept at hand.
struct TrayCache {
  support::Mutex<TrayCacheValues> values;
};

// The menu for a state label ("idle", "recording", "processing").
platform::Menu build_tray_menu(std::string_view state_label);
// When the dictation state cannot be read: "Open Tolvane", a separator, "Quit Tolvane".
platform::Menu fallback_tray_menu();

// Title and menu for the label on the tray icon (skipped when there is none), then the status bar.
// Never fails.
void refresh_tray(const AppHandle& app, std::string_view state_label);

// A click on the tray menu, by item id; runs on the event loop.
void on_tray_menu_event(const AppHandle& app, const std::string& item_id);

// Shows, un-minimises and focuses the main window when it exists; errors are ignored.
void show_main_window(platform::Shell& shell);

// Builds the tray icon: the menu for the current phase (the fallback menu when `shared`'s lock is
// poisoned), the built-in icon (none when it does not decode) and the click handler under the
// event-loop guard; the handler holds the application weakly, since the shell keeps it. Fails with the shell's error
// when the tray cannot be built.
support::Result<void> setup_tray(const AppHandle& app, const std::shared_ptr<SharedApp>& shared);

}  // namespace hesk::shell
