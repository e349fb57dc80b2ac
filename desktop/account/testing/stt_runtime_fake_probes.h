#pragma once
// Speech model probes for tests: each answer set by the test, the decode-settings calls counted
// so a test can tell the settings were not tried.

#include <atomic>
#include <string>

#include "desktop/account/stt_runtime_probes.h"

namespace hesk::account::testing {

class FakeSpeechModelProbes final : public SpeechModelProbes {
 public:
  bool local_whisper_model_present() override { return whisper_present; }
  support::Result<asr_core::DictationLocalAsrConfig> local_whisper_decode_config(std::string_view language) override {
    ++decode_config_calls;
    if (!whisper_usable) return std::unexpected(std::string("whisper model unreadable"));
    asr_core::DictationLocalAsrConfig config;
    config.language = std::string(language);
    return config;
  }
  bool silero_vad_installed() override { return vad_installed; }

  bool whisper_present = false;
  bool whisper_usable = false;
  bool vad_installed = false;
  std::atomic<int> decode_config_calls{0};
};

}  // namespace hesk::account::testing
