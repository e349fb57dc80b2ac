#pragma once
// Placement mode: the pill shown with a message while the user drags it to a new place. The
// front end ends the drag and saves the position; the flag stays set until the placement
// shortcut is pressed again, so that press finishes placement even after the front end left it
// with Escape.

#include <string_view>

#include "desktop/shell/app_handle.h"

namespace hesk::shell {

// StatusBarPlacementActive; false when the state is not registered.
bool status_bar_placement_active(const AppHandle& app);
// Stores into StatusBarPlacementActive; nothing when it is not registered.
void set_status_bar_placement_active(const AppHandle& app, bool active);

// Creates the pill if it has no window yet, sets the flag, shows the pill at its saved or default
// place and emits "status-bar-placement-mode" {"message"}.
void enter_status_bar_placement(const AppHandle& app, std::string_view message);

}  // namespace hesk::shell
