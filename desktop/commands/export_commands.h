#pragma once
// Bodies of the recording audio and export commands: the address of a history recording's audio,
// the history export and meeting audio copied into Downloads, and showing saved files.

#include <string_view>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

// The folder in app data that holds one folder per meeting; audio is copied out only from there.
inline constexpr std::string_view kMeetingsFolderName = "meetings";

void bind_export_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
