#pragma once
// The meeting intelligence commands bound so far: a meeting's minutes, a digest across meetings,
// the chat about one meeting and the chat across the meetings of a digest.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

void bind_meeting_intelligence_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
