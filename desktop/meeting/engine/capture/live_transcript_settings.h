#pragma once
// What the live transcript worker is told when a session starts it: the engine it decodes with
// and how it cuts the incoming audio into windows. The session start fills it from the meeting
// knobs; the defaults here are those knobs' defaults.

#include <chrono>
#include <cstdint>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/model/track_report.h"
#include "support/time/clock.h"

namespace hesk::meeting {

struct LiveTranscriptSettings {
  // For the whisper tool, its config carries the live context-token limit, not the batch one.
  MeetingAsrEngine engine = WhisperCppEngine{};
  // The longest the worker waits for audio before it looks at its stop signals again.
  support::Duration poll_interval = std::chrono::milliseconds(1000);
  // The limit of one whisper tool run over a window.
  support::Duration timeout = std::chrono::seconds(90);
  // In 16 kHz samples: the longest window, the new audio that makes the next one due, and the
  // least audio held before any window is cut.
  std::uint64_t context_samples = 30 * kTrackSampleRate;
  std::uint64_t step_samples = 30 * kTrackSampleRate;
  std::uint64_t min_samples = 2 * kTrackSampleRate;
};

}  // namespace hesk::meeting
