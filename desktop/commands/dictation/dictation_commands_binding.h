#pragma once
// Binds the dictation module's command bodies: the record toggle, pasting the last result again
// and retrying a saved recording. The ends of a follow-up or problem recording belong to the
// assistant and problem-mode groups.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_dictation_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
