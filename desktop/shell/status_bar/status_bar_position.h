#pragma once
// Where the status-bar pill sits: a position the user saved by dragging it, kept as a bottom-centre
// anchor in status_bar_position.json so that size changes keep the pill's centre and bottom edge
// in place, or else a default near the bottom of the monitor under the pointer. Coordinates are
// logical pixels unless a name says physical.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "desktop/shell/app_handle.h"
#include "platform/shell/geometry.h"
#include "platform/shell/monitor.h"
#include "platform/shell/window.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::shell {

// The size the pill is created at; also the size the legacy top-left file form was saved for.
inline constexpr double kStatusBarWidth = 300.0;
inline constexpr double kStatusBarHeight = 142.0;
// The default pill's bottom edge sits this far above the monitor's bottom edge.
inline constexpr double kStatusBarBottomMargin = 64.0;
// Far beyond any desktop, yet times any scale factor still a whole pixel count.
inline constexpr double kMaxStatusBarCoordinate = 1'000'000.0;
inline constexpr std::string_view kStatusBarPositionRangeText = "status-bar position out of range";
// Where the pill goes when the system lists no monitor at all.
inline constexpr platform::LogicalPosition kNoMonitorPosition{560.0, 860.0};
inline constexpr std::string_view kStatusBarPositionFile = "status_bar_position.json";

struct StatusBarAnchor {
  double center_x = 0;
  double bottom_y = 0;
  friend bool operator==(const StatusBarAnchor&, const StatusBarAnchor&) = default;
};

std::filesystem::path status_bar_position_path(const core::FolderProvider& folders);

// The anchor a file text holds: {"center_x","bottom_y"} first, else the legacy top-left
// {"x","y"} of a 300 × 142 pill; none when neither form matches.
std::optional<StatusBarAnchor> parse_status_bar_position(std::string_view text);
// The saved anchor; none when the file is missing, unreadable or matches no form. Never writes.
std::optional<StatusBarAnchor> deserialize_status_bar_position(const core::FolderProvider& folders);

// The default top-left corner of a w × h pill on `monitor`: centred, 64 above its bottom edge.
platform::LogicalPosition default_status_bar_position(double width, double height, const platform::Monitor& monitor);
// The top-left corner for a w × h pill: the saved anchor, else the default on the monitor under
// the pointer (the first monitor when none holds it or the pointer cannot be read).
platform::LogicalPosition compute_status_bar_position(const AppHandle& app, double width, double height);

double scale_factor_or_one(const support::Result<double>& scale);

// Moves the window to compute_status_bar_position for its current size. Error "set position
// failed: {}".
support::Result<void> place_status_bar(const AppHandle& app, platform::Window& window);
// place_status_bar, logged; never fails.
void reposition_status_bar(const AppHandle& app, platform::Window& window);

// Event-loop bodies. Each gives its first error; the apply_ forms log it as the WARN line the
// front end never sees.
// A position must be finite and within kMaxStatusBarCoordinate of the origin, or
// kStatusBarPositionRangeText: a larger one would overflow when it becomes pixels.
support::Result<void> save_status_bar_position(const AppHandle& app, double x, double y);
support::Result<void> resize_status_bar_around_anchor(const AppHandle& app, double width, double height);
support::Result<void> reset_status_bar_position(const AppHandle& app);
void apply_status_bar_position(const AppHandle& app, double x, double y);
void apply_status_bar_resize(const AppHandle& app, double width, double height);
void apply_status_bar_reset(const AppHandle& app);

// Post the apply_ bodies to the event loop under their guards and return at once. Errors
// "schedule set position failed: {}", "schedule resize failed: {}", "schedule reset position
// failed: {}" when the loop refuses the post.
support::Result<void> schedule_status_bar_position(const AppHandle& app, double x, double y);
support::Result<void> schedule_status_bar_resize(const AppHandle& app, double width, double height);
support::Result<void> schedule_status_bar_reset(const AppHandle& app);

// The answer of the position query: the saved anchor turned into the top-left corner for the
// window's current size, {"x","y"}; null without a saved anchor or a window. Error "inner_size: {}".
support::Result<support::json::Value> status_bar_saved_position(const AppHandle& app);

}  // namespace hesk::shell
