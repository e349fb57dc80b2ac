#pragma once
// Bodies of the meeting library's list commands: the list itself, overviews of chosen meetings,
// fresh meeting ids, the clean-up of empty meetings, the search, and the user's own notes and
// actions of a meeting.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_meeting_listing_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
