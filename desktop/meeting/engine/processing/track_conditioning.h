#pragma once
// Cleans a meeting track into <stem>.asr.wav beside it before recognition: every block of up to
// 300 s is conditioned on its own and, when asked, everything outside the detected speech is
// made silent. The output keeps the input's length, so its times are the track's times.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "desktop/meeting/engine/processing/speech_segment_detector.h"
#include "support/base/result.h"

namespace hesk::meeting {

// 300 s at 16 kHz: bounds the memory of a track of any length.
inline constexpr std::size_t kConditioningBlockSamples = 4'800'000;

struct TrackConditioningDeps {
  // The shared audio conditioning; core::condition_audio unless a test stands in.
  std::function<void(std::span<float>)> condition;
  // Used only when the speech mask is asked for.
  SpeechSegmentDetector* detector = nullptr;
  std::function<std::optional<std::filesystem::path>()> silero_model;
};

// The conditioning of the program: core::condition_audio, no detector, no Silero model.
TrackConditioningDeps plain_track_conditioning();

// <stem>.asr.wav beside `wav` (stem "audio" when the name is not UTF-8 or blank).
std::filesystem::path conditioned_track_path(const std::filesystem::path& wav);

// The detection settings from the meeting knobs, read afresh.
SpeechDetectParams conditioning_detect_params();

// Writes <stem>.asr.wav and gives its path. On any failure no <stem>.asr.wav is left behind.
support::Result<std::filesystem::path> condition_track_for_asr(const std::filesystem::path& wav, bool mask_non_speech,
                                                               const TrackConditioningDeps& deps);

}  // namespace hesk::meeting
