#pragma once
// One retry of a saved recording: transcribed again, handed to the backend to repair with the
// earlier take in mind, delivered like a dictation, and watched for edits. The retry start has
// moved the phase to processing; this run always moves it back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend_client/backend_states.h"
#include "desktop/dictation/dictation_services.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"

namespace hesk::dictation {

inline constexpr std::string_view kRetryRepairMode = "preserve_recall";

// Blocks while speech-to-text and the backend answer; runs on the executor task the retry start
// queued. `message_polish` absent: the preference decides.
void run_saved_audio_retry(const DictationServices& services, const shell::AppHandle& app, std::string audio_id,
                           std::vector<std::uint8_t> wav, std::shared_ptr<shell::SharedApp> shared,
                           std::shared_ptr<backend_client::BackendState> backend, std::optional<bool> message_polish);

}  // namespace hesk::dictation
