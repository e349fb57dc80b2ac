#pragma once
// Binds the vocabulary module's command bodies: the vocabulary list and its edits, the user's
// decisions on learned corrections, the pending edits and the edit-review sessions. Every one of
// them asks the running backend, so each runs as a task and needs the backend state.

#include "desktop/commands/dispatcher.h"

namespace hesk::commands {

void bind_vocabulary_commands(Dispatcher& dispatcher);

}  // namespace hesk::commands
