/*
 * Passes each speech model question on to meeting processing, with the sources given at
 * construction as the only state.
 */
#include "desktop/account/stt_runtime_probes.h"

#include "desktop/meeting/engine/models/local_whisper_decode.h"
#include "desktop/meeting/engine/models/model_search.h"

namespace hesk::account {

bool MeetingSpeechModelProbes::local_whisper_model_present() {
  return meeting::resolve_whisper_model_path(sources_).has_value();
}

support::Result<asr_core::DictationLocalAsrConfig> MeetingSpeechModelProbes::local_whisper_decode_config(
    std::string_view language) {
  // An unusable model returns its error here, so only a complete config reaches the conversion to
  // dictation's form.
  TRY_ASSIGN(meeting::LocalWhisperDecodeConfig config, meeting::local_whisper_decode_config(sources_, language));
  return meeting::dictation_local_asr_config(std::move(config));
}

bool MeetingSpeechModelProbes::silero_vad_installed() { return meeting::silero_vad_installed(sources_); }

}  // namespace hesk::account
