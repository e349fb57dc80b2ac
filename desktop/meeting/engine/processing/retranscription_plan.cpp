#include "desktop/meeting/engine/processing/retranscription_plan.h"

#include <optional>
#include <string>
#include <system_error>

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
  for (const std::filesystem::path& wav : {merged_wav, mic_wav, system_wav}) {
    std::error_code ec;
    if (!std::filesystem::exists(wav, ec)) continue;
    if (auto repaired = repair_wav_header(wav); !repaired) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] retranscribe WAV header repair failed",
                         {{"error", repaired.error()}, {"path", wav.string()}});
    }
  }
  const std::optional<TrackSummary> mic = wav_peak_amplitude(mic_wav);
  const std::optional<TrackSummary> system = wav_peak_amplitude(system_wav);
  const std::optional<TrackSummary> merged = wav_peak_amplitude(merged_wav);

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
      plan.mic_track = *system;
      plan.audio = *system;
      plan.source_wavs = {system_wav};
      return plan;
    }
    return std::unexpected(std::string("no audio found to re-transcribe (expected mic.wav or meeting.merged.wav)"));
  }
  plan.mic_track = *primary;
  plan.audio = merged ? *merged : *primary;
  if (mic) plan.source_wavs.push_back(mic_wav);
  if (system) plan.source_wavs.push_back(system_wav);
  if (plan.source_wavs.empty()) plan.source_wavs.push_back(primary->path);
  plan.system_track = system;
  return plan;
}

}  // namespace hesk::meeting
