#pragma once
// The language a meeting track is transcribed in with the whisper tool. Meetings are Hindi by
// default (romanised afterwards); a short detection run of the tool moves a clearly English
// track to English, because a Hindi decode of English speech comes out transliterated nonsense.

#include <memory>
#include <string>
#include <string_view>

#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/model/track_report.h"
#include "support/time/clock.h"

namespace hesk::meeting {

// The detection run gets this long before the configured language is used.
inline constexpr auto kLanguageProbeTimeout = std::chrono::seconds(45);
// A detected "en" below this probability stays Hindi.
inline constexpr float kEnglishProbabilityFloor = 0.5f;

// "en" when the tool's detection output says "auto-detected language: en (p = 0.5 or more)",
// "hi" for anything else, a missing marker included.
std::string language_from_probe_output(std::string_view output);

// "hi" for the Oriserve Hinglish model; else, with TOLVANE_MEETING_LANG_AUTODETECT on (the
// default), the detection run over the track's own WAV, outside the process lock; else the
// config's language. A detection that cannot start or finish keeps the config's language.
std::string choose_track_language(const TrackSummary& track, const MeetingWhisperConfig& config,
                                  const std::shared_ptr<support::Clock>& clock);

}  // namespace hesk::meeting
