#pragma once
// Binds the account module's command bodies: cloud and workspace sign-in, the browser sign-in
// listener, preferences and the speech runtime report, history and recordings, usage, the
// invitation, the OpenAI link, application buckets, icons and identities, site icons and the
// browser automation answers.

#include <memory>

#include "desktop/account/stt_runtime_probes.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

// The speech model answers the program gives until meeting processing, which owns the whisper
// model look-up, its decode settings and the voice-activity model, provides the real ones: nothing
// of the kind is installed.
class NotInstalledSpeechModels final : public account::SpeechModelProbes {
 public:
  bool local_whisper_model_present() override;
  support::Result<asr_core::DictationLocalAsrConfig> local_whisper_decode_config(std::string_view language) override;
  bool silero_vad_installed() override;
};

// `probes` answers the speech runtime report; none: NotInstalledSpeechModels.
void bind_account_commands(Dispatcher& dispatcher, const CommandServices& services,
                           std::shared_ptr<account::SpeechModelProbes> probes = nullptr);

}  // namespace hesk::commands
