#pragma once
// Bodies of the commands that download the meeting whisper model, the dictation whisper model and
// the Silero model. Each runs its transfer on the blocking pool and answers when it ends; progress
// reaches the windows as "meeting-model-download" events.

#include <memory>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"
#include "desktop/meeting/engine/models/model_downloads.h"

namespace hesk::commands {

// `base` gives the host, digests, trust and registry; its folders and progress are filled here
// from `services` and the calling window's application.
void bind_model_download_commands(Dispatcher& dispatcher, const CommandServices& services,
                                  meeting::ModelDownloadServices base = {});

}  // namespace hesk::commands
