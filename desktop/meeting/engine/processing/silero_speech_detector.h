#pragma once
// The speech detector of the program: the Silero voice-activity model run in process.

#include "desktop/meeting/engine/processing/speech_segment_detector.h"

namespace hesk::meeting {

class SileroSpeechDetector final : public SpeechSegmentDetector {
 public:
  // Loads the model for this call and frees it again.
  support::Result<std::vector<SpeechSpan>> detect(const std::filesystem::path& model, std::span<const float> samples,
                                                  const SpeechDetectParams& params) override;
};

}  // namespace hesk::meeting
