#pragma once
// The meeting pill: a small always-on-top window with the front end's meeting view, shown while a
// meeting is live and the main window is not in front. It is created once, hidden, at set-up and
// afterwards only moved, shown and hidden on the front end's request. The core keeps no state for
// it: no saved position, no visibility flag.

#include <string_view>

#include "desktop/shell/app_handle.h"
#include "platform/shell/geometry.h"
#include "platform/shell/window.h"

namespace hesk::shell {

inline constexpr std::string_view kMeetingPillLabel = "meeting-pill";
inline constexpr std::string_view kMeetingPillUrl = "index.html?view=meeting-pill#meeting-pill";
inline constexpr double kMeetingPillWidth = 200.0;
inline constexpr double kMeetingPillHeight = 52.0;
// The pill's distance from the top of the monitor, and the least it keeps from its left edge.
inline constexpr double kMeetingPillTop = 16.0;
inline constexpr double kMeetingPillMinLeft = 8.0;
// Where the pill goes when the main window's monitor is unknown.
inline constexpr double kMeetingPillFallbackX = 620.0;

// Borderless, transparent, on top and on every workspace, off the taskbar, without the focus,
// fixed in size, hidden; it takes the mouse. No position: every show places it.
platform::WindowBuilder meeting_pill_window_builder();

// Builds the hidden pill unless one exists; logs the outcome, never fails.
void precreate_meeting_pill(const AppHandle& app);

// Centred at the top of the main window's monitor, on that monitor: the monitor's origin is
// added, so the pill follows the main window onto a second screen. (620, 16) when the main
// window or its monitor is unknown.
platform::LogicalPosition meeting_pill_position(const AppHandle& app);

// Moves the existing pill to meeting_pill_position, shows it and sets it on top, ignoring
// failures; warns when the pill was never created. Never creates it.
void show_meeting_pill(const AppHandle& app);
// Hides the pill when it exists; failures are ignored.
void hide_meeting_pill(const AppHandle& app);
// Brings the main window forward, then hides the pill.
void focus_main_from_pill(const AppHandle& app);

}  // namespace hesk::shell
