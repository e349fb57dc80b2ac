#pragma once
// Binds the bodies that read this machine's speech-setup policy, read and write the local
// preferences record (with the dictation prewarm a change of speech path starts), and list,
// choose and remove the on-device dictation models.

#include "desktop/commands/dictation/stt_commands.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

// `stt_objects` holds the model cache and the Nemotron downloads the Nemotron commands were bound over;
// a model removal here empties and stops the same ones.
void bind_desktop_prefs_commands(Dispatcher& dispatcher, const CommandServices& services,
                                 const SttCommandObjects& stt_objects);

}  // namespace hesk::commands
