/*
 * Decides where the status bar sits and remembers it between runs. The file stores an anchor, the
 * middle of the pill's bottom edge, in logical pixels, so the pill can change size without
 * drifting; window positions are derived from that anchor and the current size. Without a usable
 * anchor the pill goes to the bottom of the monitor under the pointer. The schedule functions post
 * to the main thread, where the apply functions do the work and log failures.
 */
#include "desktop/shell/status_bar/status_bar_position.h"

#include "desktop/shell/logging/log_targets.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/paths/app_paths.h"
#include "desktop/shell/logging/panic_guard.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/fs/atomic_write.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;

constexpr std::string_view kWindowLabel = "status-bar";

// Negative values pass, as a monitor left of or above the origin has them; the limit applies to
// the magnitude.
bool usable_coordinate(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxStatusBarCoordinate; }

// A saved number that could not be a position counts as missing.
std::optional<double> number_member(const support::json::Value& object, std::string_view key) {
  const support::json::Value* member = object.find(key);
  if (!member || !member->is_number()) return std::nullopt;
  const std::optional<double> value = member->as_double();
  if (!value || !usable_coordinate(*value)) return std::nullopt;
  return value;
}

// Converting a double outside the target's range to an integer is undefined behaviour, so both
// ends are caught before the cast.
std::uint32_t clamp_to_u32(double value) {
  // Written as a negation so that NaN, for which every ordering comparison is false, also becomes
  // 0.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(value);
}

// The returned reference points into the environment, so the caller's `hold` must outlive each use
// of it.
const core::FolderProvider& folders_of(const AppHandle& app, std::shared_ptr<const ShellEnvironment>& hold) {
  hold = shell_environment(app);
  return *hold->folders;
}

// The whole file; none when it cannot be read (a folder in its place included: the stream
// library reports that by throwing).
std::optional<std::string> read_position_file(const std::filesystem::path& path) {
  // With the error code argument a failed look-up answers false instead of throwing; a missing
  // file, the normal state before any save, ends here.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file is expected; only bad() tells a real read error, after which
    // the text could be cut short.
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

support::Result<void> post_guarded(const AppHandle& app, std::string_view label, std::string_view failure,
                                   std::function<void()> body) {
  // The task runs later, when the view in `label` may no longer be valid, so it carries its own
  // copy.
  std::string name(label);
  bool posted =
      app.shell().main_thread().post(name, [name, body = std::move(body)] { run_guarded_callback(name, body); });
  if (!posted) return std::unexpected(fmt::format("{}: the event loop no longer takes work", failure));
  return support::ok();
}

}  // namespace

std::filesystem::path status_bar_position_path(const core::FolderProvider& folders) {
  return core::app_data_dir(folders) / kStatusBarPositionFile;
}

// Reads two layouts. The anchor pair wins when both of its numbers are usable; otherwise a
// top-left pair is tried. Numbers are never mixed across the pairs: center_x with y alone gives
// nothing.
std::optional<StatusBarAnchor> parse_status_bar_position(std::string_view text) {
  auto parsed = support::json::Value::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto center_x = number_member(*parsed, "center_x");
  auto bottom_y = number_member(*parsed, "bottom_y");
  if (center_x && bottom_y) return StatusBarAnchor{*center_x, *bottom_y};
  auto x = number_member(*parsed, "x");
  auto y = number_member(*parsed, "y");
  // A top-left corner says nothing about size, so the pill's standard size is assumed: half its
  // width leads to the centre, its full height to the bottom edge.
  if (x && y) return StatusBarAnchor{*x + kStatusBarWidth * 0.5, *y + kStatusBarHeight};
  return std::nullopt;
}

std::optional<StatusBarAnchor> deserialize_status_bar_position(const core::FolderProvider& folders) {
  auto text = read_position_file(status_bar_position_path(folders));
  if (!text) return std::nullopt;
  return parse_status_bar_position(*text);
}

// Width and height are logical, the monitor's values physical. On a 3840 by 2160 monitor at scale
// 2 with origin 0, a pill of 200 by 40 gets x = 960 - 100 = 860 and y = 1080 - 40 = 1040, less the
// bottom margin.
LogicalPosition default_status_bar_position(double width, double height, const platform::Monitor& monitor) {
  const double s = monitor.scale_factor;
  return {monitor.position.x / s + (monitor.size.width / s) * 0.5 - width * 0.5,
          monitor.position.y / s + monitor.size.height / s - height - kStatusBarBottomMargin};
}

LogicalPosition compute_status_bar_position(const AppHandle& app, double width, double height) {
  std::shared_ptr<const ShellEnvironment> hold;
  // A saved anchor is used before monitors or pointer are asked about. For a centre of 500 and a
  // width of 200 the left edge is 400.
  if (auto anchor = deserialize_status_bar_position(folders_of(app, hold))) {
    return {anchor->center_x - width * 0.5, anchor->bottom_y - height};
  }
  auto monitors = app.shell().monitors();
  if (!monitors || monitors->empty()) return kNoMonitorPosition;
  // The first monitor stands when the pointer's place is unknown or lies on no listed monitor.
  const platform::Monitor* chosen = &monitors->front();
  if (auto cursor = app.shell().cursor_position()) {
    auto holds_pointer = [&](const platform::Monitor& m) {
      const std::int64_t left = m.position.x;
      const std::int64_t top = m.position.y;
      // Right and bottom edges are exclusive, so a pointer at x = 1920 belongs to the monitor
      // starting there, not to the one ending there. The comparison is in physical pixels,
      // unscaled, and the sums are taken in 64 bits.
      return cursor->x >= left && cursor->y >= top && cursor->x < left + static_cast<std::int64_t>(m.size.width) &&
             cursor->y < top + static_cast<std::int64_t>(m.size.height);
    };
    auto found = std::find_if(monitors->begin(), monitors->end(), holds_pointer);
    if (found != monitors->end()) chosen = &*found;
  }
  return default_status_bar_position(width, height, *chosen);
}

double scale_factor_or_one(const support::Result<double>& scale) { return scale ? *scale : 1.0; }

support::Result<void> place_status_bar(const AppHandle& app, platform::Window& window) {
  const double s = scale_factor_or_one(window.scale_factor());
  platform::PhysicalSize size;
  if (auto inner = window.inner_size()) {
    size = *inner;
  } else {
    size = {clamp_to_u32(kStatusBarWidth * s), clamp_to_u32(kStatusBarHeight * s)};
  }
  LogicalPosition at = compute_status_bar_position(app, size.width / s, size.height / s);
  if (auto moved = window.set_position(at); !moved) {
    return std::unexpected(fmt::format("set position failed: {}", moved.error()));
  }
  return support::ok();
}

void reposition_status_bar(const AppHandle& app, platform::Window& window) {
  if (auto placed = place_status_bar(app, window)) {
    support::log::debug(kDesktopLog, "[status-bar] repositioned");
  } else {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] reposition failed: {}", placed.error()));
  }
}

// Works in the order check, write, move. Bad coordinates or a missing window end it before the
// disk is touched; a failed write leaves the window where it was, while a failed move comes after
// the new anchor is already stored.
support::Result<void> save_status_bar_position(const AppHandle& app, double x, double y) {
  if (!usable_coordinate(x) || !usable_coordinate(y)) return std::unexpected(std::string(kStatusBarPositionRangeText));
  auto window = app.shell().window(kWindowLabel);
  if (!window) return std::unexpected(std::string("status-bar window not found"));
  const double s = scale_factor_or_one(window->scale_factor());
  auto inner = window->inner_size();
  if (!inner) return std::unexpected(fmt::format("inner_size: {}", inner.error()));

  std::shared_ptr<const ShellEnvironment> hold;
  const std::filesystem::path path = status_bar_position_path(folders_of(app, hold));
  std::error_code error;
  // An existing folder is no error here, so this runs on each save.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(fmt::format("create data dir: {}", error.message()));

  support::json::Object anchor;
  // Turns the top-left corner into the anchor. With x = 100, y = 50 and an inner size of 300 by 60
  // at scale 1.5, the logical size is 200 by 40, so center_x is 200 and bottom_y is 90.
  anchor.append_unchecked("center_x", x + (inner->width / s) * 0.5);
  anchor.append_unchecked("bottom_y", y + inner->height / s);
  const std::string text = support::json::Value(std::move(anchor)).dump_pretty();
  support::AtomicWriteStep failed_step{};
  if (auto written = support::write_file_atomic(path, text, &failed_step); !written) {
    // A failed rename means the new content could not take the file's place; failures at other
    // steps are reported as write errors.
    const bool committed_step = failed_step == support::AtomicWriteStep::rename;
    return std::unexpected(
        fmt::format("{}: {}", committed_step ? "commit position" : "write position", written.error().message()));
  }
  if (auto moved = window->set_position(LogicalPosition{x, y}); !moved) {
    return std::unexpected(fmt::format("set position failed: {}", moved.error()));
  }
  return support::ok();
}

// Keeps the bottom centre still while the size changes. A pill at (100, 50) sized 200 by 40 has
// its anchor at (200, 90); resized to 300 by 60 it moves to (50, 30). The saved file is not
// written.
support::Result<void> resize_status_bar_around_anchor(const AppHandle& app, double width, double height) {
  auto window = app.shell().window(kWindowLabel);
  if (!window) return std::unexpected(std::string("status-bar window not found"));
  auto scale = window->scale_factor();
  auto outer = window->outer_position();
  auto inner = window->inner_size();
  double center_x = 0;
  double bottom_y = 0;
  // The window's own geometry is trusted only when all three queries succeed and each side is at
  // least one logical pixel.
  if (scale && outer && inner && inner->width / *scale >= 1 && inner->height / *scale >= 1) {
    const double s = *scale;
    center_x = outer->x / s + (inner->width / s) * 0.5;
    bottom_y = outer->y / s + inner->height / s;
  } else {
    // Computed for the new size and turned back into an anchor, so the final move below yields
    // this same position.
    LogicalPosition start = compute_status_bar_position(app, width, height);
    center_x = start.x + width * 0.5;
    bottom_y = start.y + height;
  }
  if (auto sized = window->set_size(LogicalSize{width, height}); !sized) {
    return std::unexpected(fmt::format("resize status bar failed: {}", sized.error()));
  }
  if (auto moved = window->set_position(LogicalPosition{center_x - width * 0.5, bottom_y - height}); !moved) {
    return std::unexpected(fmt::format("post-resize position failed: {}", moved.error()));
  }
  return support::ok();
}

support::Result<void> reset_status_bar_position(const AppHandle& app) {
  std::shared_ptr<const ShellEnvironment> hold;
  const std::filesystem::path path = status_bar_position_path(folders_of(app, hold));
  std::error_code error;
  // Removing a file that does not exist sets no error, so a reset without a saved position
  // succeeds. The removal must come before the placing, which would otherwise read the old anchor
  // again.
  std::filesystem::remove(path, error);
  if (error) return std::unexpected(fmt::format("remove position: {}", error.message()));
  if (auto window = app.shell().window(kWindowLabel)) return place_status_bar(app, *window);
  return support::ok();
}

// A posted task has no caller to hand its result to, so the failure ends in the log; the resize
// and reset versions do the same.
void apply_status_bar_position(const AppHandle& app, double x, double y) {
  if (auto done = save_status_bar_position(app, x, y); !done) {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] set position failed: {}", done.error()));
  }
}

void apply_status_bar_resize(const AppHandle& app, double width, double height) {
  if (auto done = resize_status_bar_around_anchor(app, width, height); !done) {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] resize failed: {}", done.error()));
  }
}

void apply_status_bar_reset(const AppHandle& app) {
  if (auto done = reset_status_bar_position(app); !done) {
    support::log::warn(kDesktopLog, fmt::format("[status-bar] reset position failed: {}", done.error()));
  }
}

// Success means only that the task was queued; what happens when it runs is not reported here.
support::Result<void> schedule_status_bar_position(const AppHandle& app, double x, double y) {
  return post_guarded(app, "status_bar.set_position", "schedule set position failed",
                      [app, x, y] { apply_status_bar_position(app, x, y); });
}

support::Result<void> schedule_status_bar_resize(const AppHandle& app, double width, double height) {
  return post_guarded(app, "status_bar.resize", "schedule resize failed",
                      [app, width, height] { apply_status_bar_resize(app, width, height); });
}

support::Result<void> schedule_status_bar_reset(const AppHandle& app) {
  return post_guarded(app, "status_bar.reset_position", "schedule reset position failed",
                      [app] { apply_status_bar_reset(app); });
}

// Answers JSON null when there is no usable anchor or no window. Otherwise it undoes the
// arithmetic of the save with the current size: center_x 200 and a logical width of 200 give x =
// 100 back.
support::Result<support::json::Value> status_bar_saved_position(const AppHandle& app) {
  std::shared_ptr<const ShellEnvironment> hold;
  auto anchor = deserialize_status_bar_position(folders_of(app, hold));
  auto window = app.shell().window(kWindowLabel);
  if (!anchor || !window) return support::json::Value(nullptr);
  const double s = scale_factor_or_one(window->scale_factor());
  auto inner = window->inner_size();
  if (!inner) return std::unexpected(fmt::format("inner_size: {}", inner.error()));
  return support::json::Value(support::json::Object{{"x", anchor->center_x - (inner->width / s) * 0.5},
                                                    {"y", anchor->bottom_y - inner->height / s}});
}

}  // namespace hesk::shell
