#pragma once
// The voice-activity detector that conditioning masks a track with: given a model file and a
// block of 16 kHz float samples, the speech spans in hundredths of a second.

#include <filesystem>
#include <span>
#include <vector>

#include "support/base/result.h"

namespace hesk::meeting {

struct SpeechSpan {
  float start_cs = 0;  // hundredths of a second from the block's start
  float end_cs = 0;
};

// In the detector's own order.
struct SpeechDetectParams {
  float threshold = 0.5f;
  int min_speech_duration_ms = 250;
  int min_silence_duration_ms = 100;
  float max_speech_duration_s = 0;
  int speech_pad_ms = 250;
  float samples_overlap_s = 0.1f;

  bool operator==(const SpeechDetectParams&) const = default;
};

class SpeechSegmentDetector {
 public:
  virtual ~SpeechSegmentDetector() = default;
  // The error is the cause alone: "Silero VAD model path is not UTF-8", "could not load Silero
  // VAD: {why}", "Silero VAD failed: {why}".
  virtual support::Result<std::vector<SpeechSpan>> detect(const std::filesystem::path& model,
                                                          std::span<const float> samples,
                                                          const SpeechDetectParams& params) = 0;
};

}  // namespace hesk::meeting
