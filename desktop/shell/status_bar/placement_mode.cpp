/*
 * Keeps the placement flag in managed state and starts placement mode. Entering goes in a fixed
 * order: window, flag, sync, then the event carrying the message. Results of the sync and the
 * event are dropped, so a failed sync does not hold back the message.
 */
#include "desktop/shell/status_bar/placement_mode.h"

#include "desktop/shell/status_bar/status_bar_window.h"
#include "support/json/value.h"

namespace hesk::shell {

bool status_bar_placement_active(const AppHandle& app) {
  auto flag = app.try_state<StatusBarPlacementActive>();
  return flag && flag->value.load();
}

void set_status_bar_placement_active(const AppHandle& app, bool active) {
  if (auto flag = app.try_state<StatusBarPlacementActive>()) flag->value.store(active);
}

void enter_status_bar_placement(const AppHandle& app, std::string_view message) {
  // The new window's own idle sync schedules a hide; the placement sync below voids it.
  if (!app.shell().window(kStatusBarLabel)) create_status_bar_window(app);
  set_status_bar_placement_active(app, true);
  (void)sync_status_bar(app, "placement");
  (void)app.shell().emit("status-bar-placement-mode",
                         support::json::Value(support::json::Object{{"message", message}}));
}

}  // namespace hesk::shell
