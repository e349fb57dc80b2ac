/*
 * Builds, places, shows and hides the meeting pill, which is found by its label each time instead
 * of through a kept handle. Pre-creation must have succeeded before a show can have an effect,
 * since showing only looks the window up. Placement is worked out afresh from the main window's
 * monitor at each show.
 */
#include "desktop/shell/status_bar/meeting_pill.h"

#include "desktop/shell/logging/log_targets.h"

#include <string>

#include <fmt/format.h>

#include "desktop/shell/tray/tray_menu.h"
#include "support/log/log.h"

namespace hesk::shell {
namespace {

constexpr std::string_view kMainWindowLabel = "main";

}  // namespace

platform::WindowBuilder meeting_pill_window_builder() {
  platform::WindowBuilder builder{std::string(kMeetingPillLabel), std::string(kMeetingPillUrl)};
  builder.title("Tolvane Meeting")
      .inner_size(kMeetingPillWidth, kMeetingPillHeight)
      .decorations(false)
      .shadow(false)
      .transparent(true)
      .always_on_top(true)
      .visible_on_all_workspaces(true)
      .skip_taskbar(true)
      .focused(false)
      .resizable(false)
      .visible(false);
  return builder;
}

void precreate_meeting_pill(const AppHandle& app) {
  // A second call finds the window by its label and leaves it as it is.
  if (app.shell().window(kMeetingPillLabel)) return;
  if (auto built = app.shell().build_window(meeting_pill_window_builder()); !built) {
    support::log::warn(kDesktopLog, fmt::format("[meeting-pill] pre-create failed: {}", built.error()));
    return;
  }
  support::log::info(kDesktopLog, "[meeting-pill] pre-created (hidden)");
}

platform::LogicalPosition meeting_pill_position(const AppHandle& app) {
  auto main = app.shell().window(kMainWindowLabel);
  if (!main) return {kMeetingPillFallbackX, kMeetingPillTop};
  auto monitor = main->current_monitor();
  // Two cases end here: the query failed, or it succeeded but named no monitor.
  if (!monitor || !*monitor) return {kMeetingPillFallbackX, kMeetingPillTop};
  const platform::Monitor& m = **monitor;
  const double s = m.scale_factor;
  // Monitor sizes are physical pixels, so they are divided by the scale first: 3840 pixels at
  // scale 2 are 1920 logical, and the pill's left edge lands at (1920 - 200) / 2 = 860.
  double x = (m.size.width / s - kMeetingPillWidth) * 0.5;
  // A 210 wide monitor would give 5, which is raised to 8. The negated test also catches a NaN,
  // which a plain less-than would let through.
  if (!(x > kMeetingPillMinLeft)) x = kMeetingPillMinLeft;
  return {m.position.x / s + x, m.position.y / s + kMeetingPillTop};
}

void show_meeting_pill(const AppHandle& app) {
  const platform::LogicalPosition at = meeting_pill_position(app);
  auto pill = app.shell().window(kMeetingPillLabel);
  if (!pill) {
    support::log::warn(kDesktopLog, "[meeting-pill] window not pre-created; skipping show");
    return;
  }
  (void)pill->set_position(at);
  (void)pill->show();
  (void)pill->set_always_on_top(true);
}

void hide_meeting_pill(const AppHandle& app) {
  if (auto pill = app.shell().window(kMeetingPillLabel)) (void)pill->hide();
}

void focus_main_from_pill(const AppHandle& app) {
  show_main_window(app.shell());
  hide_meeting_pill(app);
}

}  // namespace hesk::shell
