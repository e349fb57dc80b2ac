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

// `probes` answers the speech runtime report; none: meeting processing's model searches over the
// services' folders and environment.
void bind_account_commands(Dispatcher& dispatcher, const CommandServices& services,
                           std::shared_ptr<account::SpeechModelProbes> probes = nullptr);

}  // namespace hesk::commands
