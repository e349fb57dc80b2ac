#pragma once
// Bodies of the meeting library's commands: the cached transcript and minutes of a meeting, the
// saved digests, the user's own tags of a meeting, the user's overrides of it (title, favourite,
// hidden, Lark document, dismissed AI tags), the cancel of its processing, the deletion of its
// files and the ids of meetings the engine removed by itself.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_meeting_library_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
