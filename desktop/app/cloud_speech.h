#pragma once
// The cloud transcription client's settings, filled once at start-up: the process's clock and
// environment, and the service's address and extra CA file from the installation settings
// (TOLVANE_DEEPINFRA_BASE_URL, TOLVANE_DEEPINFRA_CA_FILE; by default the service's own address).
// An address the key must not go to (plain http off this machine) is refused in one error line
// and kept, so that the client refuses it as well. The key is read from the environment when the
// client is made, so a key set later still takes effect; a start without one says so in one line.

#include <memory>

#include "asr-cloud/deepinfra.h"
#include "support/base/env.h"
#include "support/time/clock.h"

namespace hesk::app {

asr_cloud::CloudSpeechServices cloud_speech_services(std::shared_ptr<const support::Env> env,
                                                     std::shared_ptr<support::Clock> clock);

}  // namespace hesk::app
