#pragma once
// What the speech runtime report asks of meeting processing, which owns the whisper model
// look-up, the whisper decode settings and the voice-activity model: a small interface, answered
// in the program by meeting processing's model searches and by a fake in tests.

#include <string_view>

#include "asr-core/local_asr_config.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "support/base/result.h"

namespace hesk::account {

class SpeechModelProbes {
 public:
  virtual ~SpeechModelProbes() = default;
  // A whisper model file for local dictation is found (configured path, model folders).
  virtual bool local_whisper_model_present() = 0;
  // The on-device whisper decode settings for `language`; an error when the model is unusable.
  virtual support::Result<asr_core::DictationLocalAsrConfig> local_whisper_decode_config(std::string_view language) = 0;
  // A voice-activity model file is found.
  virtual bool silero_vad_installed() = 0;
};

// The answers of meeting processing's searches over `sources`, probed afresh on every call.
class MeetingSpeechModelProbes final : public SpeechModelProbes {
 public:
  explicit MeetingSpeechModelProbes(meeting::MeetingAsrSources sources) : sources_(std::move(sources)) {}

  bool local_whisper_model_present() override;
  support::Result<asr_core::DictationLocalAsrConfig> local_whisper_decode_config(std::string_view language) override;
  bool silero_vad_installed() override;

 private:
  meeting::MeetingAsrSources sources_;
};

}  // namespace hesk::account
