/*
 * Builds the worker's settings from the meeting knobs, bounding the window lengths from the
 * longest to the shortest so that least audio <= step <= context holds. The lengths are then
 * converted from seconds to samples.
 */
#include "desktop/meeting/engine/capture/live_transcript_knobs.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "desktop/meeting/model/meeting_setting_readers.h"

namespace hesk::meeting {

LiveTranscriptSettings live_transcript_settings(MeetingAsrEngine engine) {
  if (auto* whisper = std::get_if<WhisperCppEngine>(&engine)) {
    // The engine was passed by value, so the caller's own config keeps its limit.
    whisper->config.max_context_tokens =
        meeting_setting_i32(kLiveMaxContextTokensKnob, kDefaultLiveMaxContextTokens, -1);
  }
  const std::uint64_t chunk_secs = meeting_setting_u64("TOLVANE_MEETING_LIVE_TRANSCRIPT_CHUNK_SECS", 30);
  // The chunk knob is not bounded itself, as it only serves as the default here: a chunk of 5 s
  // gives a context of 10 s.
  const std::uint64_t context_secs = std::clamp<std::uint64_t>(
      meeting_setting_u64("TOLVANE_MEETING_LIVE_TRANSCRIPT_CONTEXT_SECS", chunk_secs), 10, 120);
  const std::uint64_t step_secs =
      std::clamp<std::uint64_t>(meeting_setting_u64("TOLVANE_MEETING_LIVE_TRANSCRIPT_STEP_SECS", 30), 3, context_secs);
  const std::uint64_t min_secs =
      std::clamp<std::uint64_t>(meeting_setting_u64("TOLVANE_MEETING_LIVE_TRANSCRIPT_MIN_SECS", 2), 1, step_secs);
  const std::uint64_t poll_ms =
      std::clamp<std::uint64_t>(meeting_setting_u64("TOLVANE_MEETING_LIVE_TRANSCRIPT_POLL_MS", 1000), 250, 10000);
  const std::uint64_t timeout_secs =
      std::clamp<std::uint64_t>(meeting_setting_u64("TOLVANE_MEETING_LIVE_TRANSCRIPT_TIMEOUT_SECS", 90), 10, 900);

  LiveTranscriptSettings settings;
  settings.engine = std::move(engine);
  settings.poll_interval = std::chrono::milliseconds(poll_ms);
  settings.timeout = std::chrono::seconds(timeout_secs);
  // At 16 kHz, 30 s of context become 480000 samples.
  settings.context_samples = context_secs * kTrackSampleRate;
  settings.step_samples = step_secs * kTrackSampleRate;
  settings.min_samples = min_secs * kTrackSampleRate;
  return settings;
}

}  // namespace hesk::meeting
