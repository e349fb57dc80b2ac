#pragma once
// Speech-to-text for tests over the real cloud transcription client: what the dispatcher's
// cloud path gives for a take (the transcript and its metadata), against a FakeCloudAsr.

#include "asr-cloud/deepinfra.h"
#include "desktop/dictation/seams.h"

namespace hesk::dictation::testing {

class CloudSpeechAdapter final : public SpeechToText {
 public:
  explicit CloudSpeechAdapter(asr_cloud::CloudSpeechServices services) : services_(std::move(services)) {}

  support::Result<DictationSttResult> transcribe_dictation(const std::string& wav, const std::string& language,
                                                           bool meeting_chunk) override;
  std::string dictation_cloud_model_label() override;
  bool silero_vad_installed() override { return true; }
  void download_dictation_silero_vad(const shell::AppHandle&) override {}

 private:
  asr_cloud::CloudSpeechServices services_;
};

}  // namespace hesk::dictation::testing
