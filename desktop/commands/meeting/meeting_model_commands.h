#pragma once
// Binds the bodies behind the meeting settings page and the speech-model panels: the meeting
// knobs, the meeting whisper model (catalogue, listing, the active model, deletion, clean-up of
// old files), the dictation model file, the Silero model, the cancel of a model download, and
// the clean-up of the meetings folder.

#include <memory>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/models/model_download_registry.h"

namespace hesk::commands {

// The meeting model searches over the bodies' folders, environment and policy.
meeting::MeetingAsrSources meeting_asr_sources(const CommandServices& services);

// `registry` is the one the download commands register their downloads in, so that a cancel
// reaches them.
void bind_meeting_model_commands(
    Dispatcher& dispatcher, const CommandServices& services,
    std::shared_ptr<meeting::ModelDownloadRegistry> registry = meeting::model_download_registry());

}  // namespace hesk::commands
