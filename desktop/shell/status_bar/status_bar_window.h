#pragma once
// The status-bar pill: a borderless, transparent, always-on-top window showing the front end's
// status view. It is created on the first active sync, shown while a dictation is under way or
// something asks for it, and hidden a moment after the program returns to idle unless it is
// pinned (HESK_STATUS_BAR_PIN) or held (StatusBarPersistentHold).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "platform/shell/window.h"
#include "support/base/env.h"
#include "support/base/result.h"
#include "support/runtime/join_handle.h"

namespace hesk::shell {

inline constexpr std::string_view kStatusBarLabel = "status-bar";
inline constexpr std::string_view kStatusBarUrl = "index.html?view=statusbar#statusbar";
inline constexpr std::string_view kStatusBarPreviewUrl = "index.html?view=statusbar&recoveryPreview=1#statusbar";
// Long enough for the front end's closing animation and a glance at the result.
inline constexpr auto kStatusBarIdleHide = std::chrono::milliseconds(2600);

// Managed states. A pending hide acts only while the generation still holds its ticket.
struct StatusBarHideGen {
  std::atomic<std::uint64_t> value{0};
};
struct StatusBarPersistentHold {
  std::atomic<bool> value{false};
};
// Recorded only: what set_status_bar_interactive was last asked for.
struct StatusBarInteractive {
  std::atomic<bool> value{false};
};
struct StatusBarPlacementActive {
  std::atomic<bool> value{false};
};

// Set once the notch sidecar has taken the pill's place: the window is then never created.
void set_status_bar_suppressed(bool suppressed);
bool status_bar_suppressed();

// Exactly "1", "true" or "yes"; read afresh on every call.
bool status_bar_pinned_by_env(const support::Env& env);
// StatusBarPersistentHold; false when it is not registered.
bool status_bar_held(const AppHandle& app);
// TOLVANE_RECOVERY_PREVIEW == "1"; only while it is unset (or not text) does
// VITE_TOLVANE_RECOVERY_PREVIEW == "1" count.
bool recovery_preview_enabled(const support::Env& env);

// The pill's window as it is built: borderless, transparent, on top of everything and on every
// workspace, off the taskbar, without the focus, resizable, hidden, at the pill's size.
platform::WindowBuilder status_bar_window_builder(std::string url);

void create_status_bar_window(const AppHandle& app);

// Aligns the pill with a state name: "idle", or an active one ("recording", "processing",
// "placement"). An idle sync schedules the delayed hide and returns its task; the handle may be
// dropped (the task runs on), tests join it.
std::optional<support::JoinHandle<void>> sync_status_bar(const AppHandle& app, std::string_view state);

// Shows the existing pill now; never creates it. Errors "status-bar window not available",
// "status-bar window not found" (it went away during the call), "set_always_on_top failed: {}",
// "show status bar failed: {}".
support::Result<void> present_status_bar(const AppHandle& app, std::string_view reason);
// Hides the pill unless it is pinned or held or the dictation is active; the log names `reason`,
// who asked. Error "hide status bar failed: {}".
support::Result<void> hide_status_bar(const AppHandle& app, std::string_view reason);
void set_status_bar_interactive(const AppHandle& app, bool interactive);
// Emits "status-bar-resync" {"reason","state"}; the state is "unknown" when the dictation state
// is missing or poisoned.
void emit_status_bar_resync(const AppHandle& app, std::string_view reason);

}  // namespace hesk::shell
