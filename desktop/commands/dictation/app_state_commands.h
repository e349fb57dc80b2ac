#pragma once
// Bodies of the commands through which the main window reads the dictation state: the snapshot
// commands and the permission requests, which answer the snapshot too. The commands that steer
// dictation by hand are the dictation module's (dictation_commands_binding.h).

#include <string_view>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_app_state_commands(Dispatcher& dispatcher, const CommandServices& services);

// The snapshot answer: built under the dictation lock ("lock failed" when poisoned), the tray
// brought in line with its state when `refresh_tray` is set, then given its recording id. With
// `takes_probe` the command's optional "probe" argument makes the answer wait for a fresh probe
// of the desktop parts (a page's Refresh) instead of starting one in the background.
CommandBody snapshot_body(bool refresh_tray, bool takes_probe = false);

}  // namespace hesk::commands
