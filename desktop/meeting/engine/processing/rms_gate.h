#pragma once
// The speech-energy gate: whether a captured track holds enough sound to be worth transcribing.
// A near-silent track sent to the recogniser comes back as invented text, so the merge, the job
// and the live transcript all ask this first.

#include "desktop/meeting/model/track_report.h"

namespace hesk::meeting {

// Below this peak a track is silence without reading it.
inline constexpr float kSpeechPeakFloor = 0.006f;
// The level floor when the knob is unset (`TOLVANE_MEETING_ASR_MIN_RMS`).
inline constexpr float kDefaultMinSpeechRms = 0.0032f;

// False for a track without samples, with a peak that is not finite or below the floor, or whose
// level (the root mean square of all its samples / 32767) is under the knob's floor. A file that
// cannot be read leaves the peak test alone to decide (logged as a warning).
bool track_passes_rms_gate(const TrackSummary& track);

}  // namespace hesk::meeting
