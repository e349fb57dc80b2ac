#include "desktop/meeting/engine/processing/startup_recovery.h"

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/meeting/engine/capture/session_stop.h"
#include "desktop/meeting/engine/library/library_folders.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/models/model_inventory.h"
#include "desktop/meeting/engine/processing/retranscription_plan.h"
#include "desktop/meeting/engine/processing/rms_gate.h"
#include "desktop/meeting/engine/processing/transcript_artifacts.h"
#include "desktop/meeting/engine/processing/wav_peak_amplitude.h"
#include "desktop/meeting/engine/processing/whisper_pid_record.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/meeting/model/track_wav_repair.h"
#include "desktop/meeting/model/track_wav_writer.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

constexpr std::array<std::string_view, 3> kMeetingWavs = {"meeting.merged.wav", "mic.wav", "system.wav"};

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The folder's entries; none when it cannot be listed, those up to a failure when it breaks off.
std::vector<std::filesystem::directory_entry> entries_of(const std::filesystem::path& folder) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

// The sub-folders of the meetings folder. A link is none: repairing or transcribing through it
// would write wherever it points.
std::vector<std::filesystem::path> meeting_folders(const std::filesystem::path& meetings_folder) {
  std::vector<std::filesystem::path> out;
  for (const std::filesystem::directory_entry& entry : entries_of(meetings_folder)) {
    std::error_code kind;
    if (std::filesystem::is_directory(entry.symlink_status(kind))) out.push_back(entry.path());
  }
  return out;
}

bool same_recovery_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// Whether `folder` is the folder of the session being recorded; the caller holds the session lock.
bool is_recording(const std::optional<ActiveMeetingSession>& session, const std::filesystem::path& folder) {
  return session && same_recovery_folder(session->dir, folder);
}

bool is_recording(MeetingEngineState& state, const std::filesystem::path& folder) {
  return is_recording(*lock_or_recover(state.session), folder);
}

// What the first pass found of a meeting's state: its phase, or why the file could not be read.
struct FoundState {
  std::optional<std::string> phase;
  std::optional<std::string> error;
};

// A meeting whose state says it is not settled, or one without a (readable) state and without a
// final transcript.
bool interrupted(const std::filesystem::path& folder, FoundState& found) {
  support::Result<std::optional<MeetingProcessingState>> state = load_meeting_state(folder);
  if (!state) {
    found.error = state.error();
    support::log::warn(kMeetingEngineLog, "[meeting_engine] recovery could not read meeting state",
                       {{"error", state.error()}, {"dir", folder.string()}});
  } else if (*state) {
    found.phase = (*state)->phase;
    return !is_settled_phase((*state)->phase);
  }
  return !present(folder / "meeting.transcript.final.json") && !present(folder / "meeting.transcript.final.txt");
}

void repair_interrupted_audio(MeetingEngineState& state, const std::filesystem::path& meetings_folder) {
  std::size_t count = 0;
  for (const std::filesystem::path& folder : meeting_folders(meetings_folder)) {
    if (is_recording(state, folder)) continue;
    FoundState found;
    if (!interrupted(folder, found)) continue;
    bool repaired = false;
    for (std::string_view name : kMeetingWavs) {
      const std::filesystem::path wav = folder / name;
      if (!present(wav)) continue;
      if (support::Result<void> fixed = repair_wav_header(wav); !fixed) {
        support::log::warn(kMeetingEngineLog, "[meeting_engine] recovery WAV repair failed",
                           {{"error", fixed.error()}, {"path", wav.string()}});
      } else {
        repaired = true;
      }
    }
    if (!repaired) continue;
    ++count;
    support::log::Fields fields{{"dir", folder.string()}, {"phase", found.phase.value_or("")}};
    if (found.error) fields.push_back({"state_error", *found.error});
    support::log::info(kMeetingEngineLog, "[meeting_engine] recovered interrupted meeting audio", std::move(fields));
  }
  if (count > 0) {
    support::log::info(kMeetingEngineLog, "[meeting_engine] startup meeting recovery complete",
                       {{"count", std::to_string(count)}});
  }
}

// Any transcript with words is the user's meeting, whatever else the folder lacks.
bool holds_transcript(const std::filesystem::path& folder) {
  for (const auto& names : {kTranscriptJsonNames, kTranscriptTextNames}) {
    for (std::string_view name : names) {
      if (holds_transcript_words(folder / name)) return true;
    }
  }
  return false;
}

bool has_work_files(const std::filesystem::path& folder) {
  if (present(folder / "live")) return true;
  for (const std::filesystem::directory_entry& entry : entries_of(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".asr.wav")) return true;
    std::error_code kind;
    if (name.ends_with(".asr-chunks") && entry.is_directory(kind)) return true;
  }
  return false;
}

// A recording of system audio alone is worth transcribing once it holds sound.
bool audible_system_track(const std::filesystem::path& folder) {
  const std::filesystem::path system = folder / "system.wav";
  if (!present(system)) return false;
  std::optional<TrackSummary> summary = wav_peak_amplitude(system);
  return summary && track_passes_rms_gate(*summary);
}

// Why an interrupted meeting can never be transcribed: every track it has is empty or a header
// alone, and it has no finished transcript. None when some track holds samples. Without this the
// meeting would stay unsettled, and fail to be queued again, at every start.
std::optional<std::string> no_sample_reason(const std::filesystem::path& folder) {
  std::vector<std::string_view> empty;
  for (std::string_view name : kMeetingWavs) {
    std::error_code error;
    const std::filesystem::path wav = folder / name;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(wav, error))) continue;
    const std::uintmax_t size = std::filesystem::file_size(wav, error);
    if (error) return std::nullopt;  // unreadable now is not empty for good
    if (size > kTrackWavHeaderBytes) return std::nullopt;
    empty.push_back(name);
  }
  if (empty.empty() || meeting_has_completed_transcript(folder)) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < empty.size(); ++i) {
    if (i > 0) names += i + 1 == empty.size() ? " and " : ", ";
    names += empty[i];
  }
  return "no audio was recorded for this meeting: " + names + (empty.size() == 1 ? " holds" : " hold") + " no samples";
}

void requeue_interrupted(MeetingEngineState& state, const std::filesystem::path& meetings_folder,
                         const MeetingJobWorkerLaunch& worker, const support::Clock& clock) {
  std::size_t count = 0;
  for (const std::filesystem::path& folder : meeting_folders(meetings_folder)) {
    if (std::optional<MeetingProcessingState> saved = read_meeting_state(folder);
        saved && is_settled_phase(saved->phase)) {
      continue;
    }
    if (!present(folder / "mic.wav") && !present(folder / "meeting.merged.wav") &&
        !meeting_has_completed_transcript(folder) && !audible_system_track(folder)) {
      continue;
    }
    if (is_recording(state, folder)) continue;
    if (std::optional<std::string> reason = no_sample_reason(folder)) {
      auto session = lock_or_recover(state.session);
      if (is_recording(*session, folder)) continue;
      if (support::Result<void> written = write_meeting_state(folder, "failed", *reason, clock); !written) {
        support::log::warn(kMeetingEngineLog, "[meeting_engine] could not settle a meeting without audio",
                           {{"error", written.error()}, {"dir", folder.string()}});
      } else {
        support::log::info(kMeetingEngineLog, "[meeting_engine] interrupted meeting holds no audio; marked failed",
                           {{"dir", folder.string()}, {"error", *reason}});
      }
      continue;
    }
    // Reading the tracks takes a while; the session lock is not held for it.
    support::Result<MeetingTranscriptionRequest> plan = retranscribe_meeting(folder, true);
    if (!plan) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] could not requeue interrupted meeting",
                         {{"error", plan.error()}, {"dir", folder.string()}});
      // Settled with the reason, so the page says why and the next start does not try again;
      // Retry still can, once the audio is readable.
      auto session = lock_or_recover(state.session);
      if (!is_recording(*session, folder)) (void)write_meeting_state(folder, "failed", plan.error(), clock);
      continue;
    }
    {
      // Checked again and queued under the lock a start makes its session under, so a meeting
      // started meanwhile in this folder is not queued.
      auto session = lock_or_recover(state.session);
      if (is_recording(*session, folder)) continue;
      refresh_recovered_telemetry_duration(folder, plan->audio.duration_ms);
      (void)enqueue_meeting_transcription(state, std::move(*plan), worker);
    }
    ++count;
  }
  if (count > 0) {
    support::log::info(kMeetingEngineLog, "[meeting_engine] requeued interrupted meetings for transcription",
                       {{"count", std::to_string(count)}});
  }
}

// A tool an earlier run left behind would write the same output files as the job queued here.
void end_leftover_whisper_tools(MeetingEngineState& state, const std::filesystem::path& meetings_folder) {
  for (const std::filesystem::path& folder : meeting_folders(meetings_folder)) {
    if (is_recording(state, folder)) continue;
    (void)end_recorded_whisper_tools(folder);
  }
}

}  // namespace

void recover_meetings_at_startup(MeetingEngineState& state, const RecoveryServices& services) {
  const std::filesystem::path meetings_folder = meetings_dir(*services.folders);
  end_leftover_whisper_tools(state, meetings_folder);
  repair_interrupted_audio(state, meetings_folder);
  sweep_meeting_storage(state, meetings_folder);
  install_silero_vad_from_resources(services.asr);
  (void)reconcile_active_whisper_model(services.asr);
  if (services.prewarm_dictation_asr) services.prewarm_dictation_asr();
  requeue_interrupted(state, meetings_folder, services.job_worker, *services.clock);
}

void sweep_meeting_storage(MeetingEngineState& state, const std::filesystem::path& meetings_folder) {
  std::size_t removed = 0;
  std::size_t pruned = 0;
  // Only folders named as meetings are: anything else in the meetings folder (the digests, a
  // folder the user put there) is not the sweep's to remove.
  for (const LibraryFolder& meeting : library_folders(meetings_folder)) {
    const std::filesystem::path& folder = meeting.path;
    bool audio = false;
    for (std::string_view name : kMeetingWavs) audio = audio || present(folder / name);
    const bool complete = meeting_has_completed_transcript(folder);
    if (!audio && !complete) {
      if (holds_user_meeting_files(folder) || holds_transcript(folder)) continue;
      // Checked and removed under the session lock, which a start holds while it makes its
      // folder: a folder just made for a recording is never taken for an empty one.
      auto session = lock_or_recover(state.session);
      if (is_recording(*session, folder)) continue;
      std::error_code failed;
      std::filesystem::remove_all(folder, failed);
      if (failed) continue;
      ++removed;
      remember_removed_meeting_id(folder);
      continue;
    }
    if (!complete || is_recording(state, folder)) continue;
    if (!has_work_files(folder)) continue;
    prune_meeting_work_files(folder);
    ++pruned;
  }
  if (removed > 0 || pruned > 0) {
    support::log::info(kMeetingEngineLog, "[meeting_engine] startup meeting storage GC complete",
                       {{"removed", std::to_string(removed)}, {"pruned", std::to_string(pruned)}});
  }
}

void prune_meeting_work_files(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "live", ec)) {
    std::error_code failed;
    std::filesystem::remove_all(folder / "live", failed);
    if (failed) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to prune live/ windows",
                         {{"error", failed.message()}, {"dir", folder.string()}});
    }
  }
  for (const std::filesystem::directory_entry& entry : entries_of(folder)) {
    std::string name = entry.path().filename().string();
    if (!support::is_valid_utf8(name)) name.clear();
    std::error_code failed;
    if (name.ends_with(".asr.wav")) {
      std::filesystem::remove(entry.path(), failed);
    } else if (name.ends_with(".asr-chunks") && entry.is_directory(failed)) {
      std::filesystem::remove_all(entry.path(), failed);
    }
  }
}

}  // namespace hesk::meeting
