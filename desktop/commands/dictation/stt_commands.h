#pragma once
// Bodies of the Nemotron model commands of the speech-model page: one variant's status, its
// download (progress as "nemotron-model-download" events) and its removal.

#include <memory>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"
#include "desktop/stt/nemotron_download.h"
#include "desktop/stt/nemotron_transcription.h"

namespace hesk::commands {

// The process's loaded Nemotron model and its downloads, made here for the bodies; whoever wires
// dictation hands the same model cache to the speech dispatcher, so a removal or a new download
// empties the cache it transcribes with.
struct SttCommandObjects {
  std::shared_ptr<stt::NemotronModels> nemotron;
  std::shared_ptr<stt::NemotronDownloads> downloads;
};

SttCommandObjects bind_stt_commands(Dispatcher& dispatcher, const CommandServices& services);

}  // namespace hesk::commands
