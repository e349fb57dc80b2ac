/*
 * Builds one status value from the many separately locked parts of the meeting engine and can send
 * it to the app as an event. Locked parts are copied out first, then write errors are folded into
 * the error slots, and labels and track figures are derived from those copies. The status is
 * filled last, mostly by moving out of the copies, so the engine's own state is not changed. Since
 * no lock spans the whole snapshot, members of different parts may come from slightly different
 * moments.
 */
#include "desktop/meeting/engine/status_snapshot.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "desktop/meeting/engine/capture/track_writer.h"
#include "desktop/meeting/model/transcript_artifact.h"
#include "support/base/utf8.h"

namespace hesk::meeting {
namespace {

// An absent path stays absent instead of becoming an empty string.
std::optional<std::string> optional_path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path_text(*path);
}

// A running track as its writer reports it. `writing` is false for a track whose writer has
// stopped on an error: its thread still runs, but nothing reaches the file.
struct RunningTrack {
  // True while the slot holds a capture, whether or not its writer still works.
  bool running = false;
  bool writing = false;
  std::uint64_t samples_written = 0;
  std::uint64_t dropped_chunks = 0;
  std::optional<std::string> write_error;
};

// Only the monitor pointer is fetched under the slot's lock. The shared pointer keeps the monitor
// alive for the reads that follow, even if the capture is taken out of the slot meanwhile.
RunningTrack running_track(support::Mutex<std::optional<TrackCapture>>& slot) {
  std::shared_ptr<TrackWriteMonitor> monitor;
  RunningTrack track;
  {
    auto guard = lock_or_recover(slot);
    track.running = guard->has_value();
    if (track.running) monitor = (*guard)->monitor;
  }
  if (monitor) {
    track.samples_written = monitor->samples_written.load();
    track.dropped_chunks = monitor->dropped.load();
    track.write_error = monitor->error();
  }
  // Derived from the same error that is reported, so a track shown as writing never carries a
  // write error in this value.
  track.writing = track.running && !track.write_error;
  return track;
}

// What one track contributes: the running session's file, else the finalised track's.
struct TrackMembers {
  std::optional<std::string> wav_path;
  // Comes only from the finalised summary, so it stays empty for a track that has none yet.
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t samples_written = 0;
  std::uint64_t dropped_chunks = 0;
};

// Path and counters follow different rules: the path prefers the session, while the counters
// prefer a running writer over the summary. With 48000 samples in the summary and 16000 from a
// running writer, 16000 is reported.
TrackMembers track_members(const std::optional<std::filesystem::path>& session_path,
                           const std::optional<TrackSummary>& summary, const RunningTrack& running) {
  TrackMembers members;
  // Without a session, the path of the last finalised track is still shown.
  if (session_path) {
    members.wav_path = path_text(*session_path);
  } else if (summary) {
    members.wav_path = path_text(summary->path);
  }
  if (summary) {
    members.duration_ms = summary->duration_ms;
    members.samples_written = summary->samples_written;
    members.dropped_chunks = summary->dropped_chunks;
  }
  // Tests running, not writing, so a track stopped by a write error still shows how far its writer
  // got.
  if (running.running) {
    // While it records, the counters are the writer's own, so progress (or a stall) shows.
    members.samples_written = running.samples_written;
    members.dropped_chunks = running.dropped_chunks;
  }
  return members;
}

// The live transcript's members, copied without its chunks.
struct LiveMembers {
  std::string status;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> error;
  std::uint64_t dropped_audio_chunks = 0;
  bool running = false;
  // Stands in for the chunks themselves, so a long transcript is not copied for each status.
  std::uint64_t chunk_count = 0;
};

}  // namespace

// Never holds two of these locks at once, so it imposes no lock order on other code. A new member
// should be read the same way: copied in one step, then used after the lock is gone.
MeetingEngineStatus meeting_engine_status(MeetingEngineState& state) {
  // Each step holds one lock and lets it go before the next.
  const bool active = state.active->load();
  const bool muted = state.muted->load();
  const std::uint64_t generation = state.generation->load();
  // The temporary guard lives to the end of the statement, so the copy is finished before the lock
  // is released.
  const std::optional<ActiveMeetingSession> session = *lock_or_recover(state.session);
  const RunningTrack mic_track = running_track(state.mic_capture);
  const RunningTrack system_track = running_track(state.system_capture);
  // From here on "running" means that samples can reach the file: a side whose writer failed
  // counts as not running in the labels and in the status.
  const bool mic_running = mic_track.writing;
  const bool system_running = system_track.writing;
  const std::optional<TrackSummary> mic_summary = *lock_or_recover(state.mic_summary);
  const std::optional<TrackSummary> system_summary = *lock_or_recover(state.system_summary);
  std::optional<std::string> last_error = *lock_or_recover(state.last_error);
  std::optional<std::string> system_capture_error = *lock_or_recover(state.system_capture_error);
  // A track that can no longer be written says why at once, in its side's error slot.
  if (!last_error) last_error = mic_track.write_error;
  // An error already in the slot wins, and the writer's error only fills an empty one. The
  // engine's own slots are not written, only these copies.
  if (!system_capture_error) system_capture_error = system_track.write_error;
  TranscriptionState transcription = *lock_or_recover(*state.transcription);
  LiveMembers live;
  {
    // The braces end the guard's life before the merge lock is taken. The values follow the member
    // order of LiveMembers, so the two must be changed together.
    auto guard = lock_or_recover(*state.live);
    live = LiveMembers{guard->status,   guard->provider,     guard->model,
                       guard->language, guard->error,        guard->dropped_audio_chunks,
                       guard->running,  guard->chunks.size()};
  }
  MergeState merge;
  {
    auto guard = lock_or_recover(state.merge);
    // Only the members the status reports are copied; any other member of this local value keeps
    // its default.
    merge.status = guard->status;
    merge.merged_wav_path = guard->merged_wav_path;
    merge.source_activity_path = guard->source_activity_path;
    merge.merged_duration_ms = guard->merged_duration_ms;
    merge.error = guard->error;
  }

  // Built after the write errors were folded in, so a failed writer shows in the labels as an
  // error as well as a side that is not running.
  const CaptureLabelInputs labels{active,
                                  muted,
                                  mic_running,
                                  system_running,
                                  last_error.has_value(),
                                  system_capture_error.has_value(),
                                  system_summary.has_value()};
  // Without a session both sides pass no path, which lets track_members fall back to the summary.
  TrackMembers mic = track_members(session ? std::optional(session->mic_path) : std::nullopt, mic_summary, mic_track);
  TrackMembers system =
      track_members(session ? std::optional(session->system_path) : std::nullopt, system_summary, system_track);

  MeetingEngineStatus status;
  status.active = active;
  status.muted = muted;
  // One writing side is enough: with the microphone's writer failed and the system side still
  // writing, this stays true. Muting makes it false whatever the writers do.
  status.capture_running = active && !muted && (mic_running || system_running);
  status.mic_track_active = mic_running;
  status.system_track_active = system_running;
  status.last_gate_reason = std::string(meeting_gate_reason(labels));
  // Without a session the id and start time keep the defaults of the status type, while the track
  // members may still describe finalised tracks.
  if (session) {
    status.session_id = session->meeting_id;
    status.started_at_ms = session->started_at_ms;
  }
  status.generation = generation;
  // The sources from here on are local copies, so moving their strings saves a second copy and
  // takes nothing from the engine.
  status.mic_wav_path = std::move(mic.wav_path);
  status.mic_duration_ms = mic.duration_ms;
  status.mic_samples_written = mic.samples_written;
  status.mic_dropped_chunks = mic.dropped_chunks;
  status.system_wav_path = std::move(system.wav_path);
  status.system_duration_ms = system.duration_ms;
  status.system_samples_written = system.samples_written;
  status.system_dropped_chunks = system.dropped_chunks;
  status.system_capture_status = std::string(system_capture_status(labels));
  // Moved only after the labels were built from it, and it may hold the writer's error instead of
  // the engine's.
  status.system_capture_error = std::move(system_capture_error);
  status.merged_wav_path = optional_path_text(merge.merged_wav_path);
  status.merged_duration_ms = merge.merged_duration_ms;
  status.merge_status = std::move(merge.status);
  status.merge_error = std::move(merge.error);
  status.source_activity_path = optional_path_text(merge.source_activity_path);
  status.live_transcript_running = live.running;
  status.live_transcript_status = std::move(live.status);
  status.live_transcript_provider = std::move(live.provider);
  status.live_transcript_model = std::move(live.model);
  status.live_transcript_language = std::move(live.language);
  status.live_transcript_chunk_count = live.chunk_count;
  status.live_transcript_error = std::move(live.error);
  status.live_transcript_dropped_audio_chunks = live.dropped_audio_chunks;
  status.transcription_running = transcription.running;
  status.transcription_status = std::move(transcription.status);
  status.transcription_provider = std::move(transcription.provider);
  status.transcription_model = std::move(transcription.model);
  status.transcription_language = std::move(transcription.language);
  status.transcription_latency_ms = transcription.latency_ms;
  status.transcript_text_path = optional_path_text(transcription.transcript_text_path);
  status.transcript_json_path = optional_path_text(transcription.transcript_json_path);
  // The texts can be long; they were copied once under the transcription lock and are moved from
  // here on.
  status.transcript_text = std::move(transcription.transcript_text);
  status.transcript_cleaned_text = std::move(transcription.cleaned_text);
  status.final_transcript_text = std::move(transcription.final_text);
  status.transcript_cleanup_status = std::move(transcription.cleanup.status);
  status.transcript_cleanup_provider = std::move(transcription.cleanup.provider);
  status.transcript_cleanup_model = std::move(transcription.cleanup.model);
  status.transcript_cleanup_latency_ms = transcription.cleanup.latency_ms;
  status.transcript_cleanup_error = std::move(transcription.cleanup.error);
  status.final_diarization_status = std::move(transcription.diarization.status);
  status.final_diarization_provider = std::move(transcription.diarization.provider);
  status.final_diarization_latency_ms = transcription.diarization.latency_ms;
  status.final_diarization_json_path = optional_path_text(transcription.diarization.json_path);
  status.final_transcript_json_path = optional_path_text(transcription.diarization.final_transcript_json_path);
  status.final_diarization_error = std::move(transcription.diarization.error);
  status.transcription_error = std::move(transcription.error);
  // Holds the microphone writer's error when the engine had none of its own.
  status.last_error = std::move(last_error);
  return status;
}

// The status moves into the posted task, so the caller's state may change before the task runs.
// The events object is captured by reference and must outlive the task. The result of the post is
// dropped, so the caller does not learn whether the event went out.
void emit_meeting_engine_state(support::MainThread& main_thread, support::AppEvents& events,
                               MeetingEngineStatus status) {
  (void)main_thread.post("meeting_engine.state", [&events, status = std::move(status)] {
    // The conversion to an event value happens inside the task, not on the calling thread.
    events.emit(kMeetingEngineStateEvent, engine_status_value(status));
  });
}

MeetingEngineStatus meeting_engine_get_status(MeetingEngineState& state, support::MainThread& main_thread,
                                              support::AppEvents& events) {
  MeetingEngineStatus status = meeting_engine_status(state);
  // Passed by value, so the event and the returned status show the same snapshot, and the returned
  // one stays intact.
  emit_meeting_engine_state(main_thread, events, status);
  return status;
}

// The guard lives until the payload is built, so the chunks cannot change halfway through, and
// code that needs the live transcript's lock waits that long.
MeetingLiveTranscriptPayload meeting_engine_get_live_transcript(MeetingEngineState& state) {
  return live_transcript_payload(*lock_or_recover(*state.live));
}

}  // namespace hesk::meeting
