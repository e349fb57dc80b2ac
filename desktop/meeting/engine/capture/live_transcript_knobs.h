#pragma once
// The live transcript's settings read from the meeting knobs when a session starts it: the
// windows (context, step and least audio), the poll interval and the limit of one decoding run,
// each kept within its bounds, and the whisper tool's live context-token limit.

#include <cstdint>
#include <string_view>

#include "desktop/meeting/engine/capture/live_transcript_settings.h"
#include "desktop/meeting/engine/models/asr_engine.h"

namespace hesk::meeting {

inline constexpr std::string_view kLiveTranscriptEnabledKnob = "TOLVANE_MEETING_LIVE_TRANSCRIPT_ENABLED";
inline constexpr std::string_view kLiveMaxContextTokensKnob = "TOLVANE_MEETING_LIVE_WHISPER_MAX_CONTEXT_TOKENS";
inline constexpr std::int32_t kDefaultLiveMaxContextTokens = 224;

// Unset, unreadable or 0 knobs take their defaults, then the clamps apply in order: context
// 10..120 s (default: the chunk knob, 30 s), step 3 s..context, least audio 1 s..step, poll
// 250..10000 ms, run limit 10..900 s. For the whisper tool its context-token limit becomes the
// live knob's (224 unless -1 or more); a Nemotron engine is left as it is.
LiveTranscriptSettings live_transcript_settings(MeetingAsrEngine engine);

}  // namespace hesk::meeting
