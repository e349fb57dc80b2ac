/*
 * Turns a meeting folder into a transcription request in three steps: repair the headers of the
 * WAV files that exist, measure each track, then choose the primary one. The microphone track
 * comes first and the merged one stands in for it; system audio becomes the primary track only
 * when neither can be read and it passes the level gate. With no primary track at all, the caller
 * gets an error that tells an unreadable file from an absent one.
 */
#include "desktop/meeting/engine/processing/retranscription_plan.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/wav_peak_amplitude.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "support/log/log.h"

namespace hesk::meeting {
support::Result<MeetingTranscriptionRequest> retranscribe_meeting(const std::filesystem::path& folder,
                                                                  bool allow_live_reuse) {
  const std::filesystem::path merged_wav = folder / "meeting.merged.wav";
  const std::filesystem::path mic_wav = folder / "mic.wav";
  const std::filesystem::path system_wav = folder / "system.wav";
  // Has to run before the tracks are measured below, since they are read from these same files. A
  // failed repair is only logged; whether the track is usable is left to the read.
  for (const std::filesystem::path& wav : {merged_wav, mic_wav, system_wav}) {
    std::error_code ec;
    if (!std::filesystem::exists(wav, ec)) continue;
    if (auto repaired = repair_wav_header(wav); !repaired) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] retranscribe WAV header repair failed",
                         {{"error", repaired.error()}, {"path", wav.string()}});
    }
  }
  // These two keep their read errors for the failure message further down. The system track has no
  // error to report: when it cannot be measured it simply counts as absent.
  const support::Result<std::optional<TrackSummary>> mic_read = read_wav_summary(mic_wav);
  const support::Result<std::optional<TrackSummary>> merged_read = read_wav_summary(merged_wav);
  const std::optional<TrackSummary> mic = mic_read ? *mic_read : std::nullopt;
  const std::optional<TrackSummary> system = wav_peak_amplitude(system_wav);
  const std::optional<TrackSummary> merged = merged_read ? *merged_read : std::nullopt;

  MeetingTranscriptionRequest plan;
  plan.output_paths = track_output_paths(folder, "meeting");
  std::error_code ec;
  if (std::filesystem::exists(folder / "meeting.source-activity.json", ec)) {
    plan.source_activity_path = folder / "meeting.source-activity.json";
  }
  plan.allow_live_reuse = allow_live_reuse;

  const std::optional<TrackSummary>& primary = mic ? mic : merged;
  if (!primary) {
    // Recorded system audio alone would otherwise never be transcribed, not even by the
    // recovery; it goes as the one track of the plan.
    if (system && track_passes_rms_gate(*system)) {
      // The one recording fills both roles, and system_track is left unset so that it is not
      // listed a second time.
      plan.mic_track = *system;
      plan.audio = *system;
      plan.source_wavs = {system_wav};
      return plan;
    }
    // A track that is there but cannot be read is no missing audio: say which and why.
    for (const auto& [wav, read] : {std::pair{&mic_wav, &mic_read}, std::pair{&merged_wav, &merged_read}}) {
      // A read error is reported only for a file that exists. The microphone is looked at first,
      // so its error wins when both files are unreadable.
      std::error_code missing;
      if (!read->has_value() && std::filesystem::exists(*wav, missing)) {
        return std::unexpected(
            fmt::format("cannot re-transcribe: {} could not be read: {}", wav->filename().string(), read->error()));
      }
    }
    return std::unexpected(std::string("no audio found to re-transcribe (expected mic.wav or meeting.merged.wav)"));
  }
  plan.mic_track = *primary;
  // With both mic.wav and meeting.merged.wav readable, mic_track is the microphone and audio the
  // merged file; with only one of them, both fields hold that one.
  plan.audio = merged ? *merged : *primary;
  if (mic) plan.source_wavs.push_back(mic_wav);
  if (system) plan.source_wavs.push_back(system_wav);
  // Still empty only when the merged track is the primary and there is no system track, so the
  // list never goes out empty.
  if (plan.source_wavs.empty()) plan.source_wavs.push_back(primary->path);
  plan.system_track = system;
  return plan;
}

}  // namespace hesk::meeting
