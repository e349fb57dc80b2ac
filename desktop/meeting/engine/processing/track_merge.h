#pragma once
// What a stopped meeting is transcribed from. With both tracks usable they are mixed, frame by
// frame with a fixed levelling rule, into "meeting.merged.wav", measured into the source-activity
// map and described in "meeting.audio.json" and "meeting.source-activity.json"; otherwise one
// track is transcribed alone. The outcome goes to the engine's merge state either way.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/transcription_request.h"
#include "desktop/meeting/model/track_report.h"
#include "support/time/clock.h"

namespace hesk::meeting {

inline constexpr std::string_view kMergedWavName = "meeting.merged.wav";
inline constexpr std::string_view kAudioManifestName = "meeting.audio.json";
inline constexpr std::string_view kSourceActivityName = "meeting.source-activity.json";

// The outcome, first that holds: no microphone track ("skipped_missing_mic_audio"), no session
// ("skipped_missing_session"), no system track ("skipped_missing_system_audio"), a silent system
// track ("skipped_silent_system_audio"), else the mix ("completed" or "failed"). Every outcome
// but the first asks for the microphone track alone, the mix for the merged audio. A meeting
// whose microphone track is missing or empty while the system track passes the gate asks for
// the system track alone instead, so it still gets a transcript. None only when nothing can be
// transcribed. Never fails: failures are logged and kept in the merge state. `clock` dates the
// manifest.
std::optional<MeetingTranscriptionRequest> merge_meeting_tracks(MeetingEngineState& state,
                                                                const std::optional<ActiveMeetingSession>& session,
                                                                const std::optional<TrackSummary>& mic,
                                                                const std::optional<TrackSummary>& system,
                                                                const support::Clock& clock);

// After a successful re-run: the merged file (with its manifests) made in `folder` from the two
// tracks when it is missing and the stop would have merged them (a microphone track with
// samples, a system track that passes the gate), as after a merge a full disk cut short. True
// when it was made; a failure is logged and leaves the tracks as they are.
bool restore_merged_meeting_wav(const std::filesystem::path& folder, const TrackSummary& mic,
                                const TrackSummary& system, const support::Clock& clock);

// A request for `track` alone, written as the meeting's transcript ("meeting.*") in `folder`.
MeetingTranscriptionRequest single_track_request(const std::filesystem::path& folder, const TrackSummary& track);

// A request for `track` alone, written beside its WAV under the WAV's own stem.
MeetingTranscriptionRequest single_track_request_for_wav(const TrackSummary& track);

// The levelling: a quiet microphone is raised towards a peak of 0.6 (at most 12 times), never
// lowered; a loud system track is lowered towards 0.6 (to no less than 0.2), never raised.
float mic_merge_gain(float peak);
float system_merge_gain(float peak);

// One mixed frame: the gained sum rounded half away from zero, limited to 16 bits.
std::int16_t mix_merge_frame(std::int16_t mic, float mic_gain, std::int16_t system, float system_gain);

}  // namespace hesk::meeting
