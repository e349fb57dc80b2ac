/*
 * Binds the meeting engine's commands, each of which finds its managed object by type when it is
 * called and turns the outcome into a JSON value or a refusal. The mute and the new transcription
 * pass change the engine, then share one helper that sends the fresh status to the windows and
 * answers with it. The processing status only reads: it lays the meeting's state file, the failure
 * kept in memory, the files in the folder and the job queue over one payload, in that order. The
 * queue lock and the transcription lock are taken one after the other, never together.
 */
#include "desktop/commands/meeting/meeting_engine_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "desktop/commands/log_targets.h"
#include "desktop/commands/managed.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/meeting_processing.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/engine/processing/retranscription_plan.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/base/text.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

using support::json::Object;
using support::json::Value;

// The error_code overload does not throw: a missing file, a folder of that name or a failed lookup
// all answer false.
bool regular_meeting_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The status after a change, sent to every window and answered.
Value emitted_engine_status(const CommandContext& call, meeting::MeetingEngineState& state) {
  // Called after the change is made. One snapshot serves both the event and the answer, so the
  // windows and the caller see the same status.
  meeting::MeetingEngineStatus status = meeting::meeting_engine_status(state);
  meeting::emit_meeting_engine_state(call.app.shell().main_thread(), call.app.events(), status);
  return meeting::engine_status_value(status);
}

// Only a live capture's microphone can be muted: without one nothing changes.
Value engine_toggle_mute(const CommandContext& call, meeting::MeetingEngineState& state) {
  support::log::info(kCommandsLog, "[meeting_engine] toggle mute");
  if (state.active->load()) {
    // The capture threads read the flag without a lock: flipped in one atomic step.
    bool muted = state.muted->load();
    // A failed exchange reloads `muted` with the current value, so the next try flips the newest
    // state. With two toggles at once from false, one stores true, the other fails, sees true and
    // stores false: neither is lost.
    while (!state.muted->compare_exchange_weak(muted, !muted)) {
    }
    // Raised only when the flag was really flipped; a toggle without a live capture leaves it
    // alone, though the status is still sent and answered.
    state.generation->fetch_add(1);
  }
  return emitted_engine_status(call, state);
}

// Every check comes before the enqueue, and each returns at once, so a refused pass adds no job.
// Planning the pass can fail as well, and its error is then the answer.
support::Result<Value> engine_retranscribe(const CommandContext& call, meeting::EngineMeetingProcessing& meetings,
                                           const std::string& meeting_id) {
  meeting::MeetingEngineState& state = meetings.state();
  if (state.active->load()) return std::unexpected(std::string("Stop the live meeting before re-transcribing."));
  TRY_ASSIGN(std::filesystem::path folder, meetings.meeting_dir(meeting_id));
  std::error_code ec;
  // With the error_code overload, a folder that is missing or cannot be examined ends in this
  // refusal instead of an exception.
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(std::string("This meeting has no local audio to re-transcribe."));
  }
  if (meeting::is_meeting_job_active(*state.job_queue, meeting_id)) {
    return std::unexpected(std::string("This meeting is already being processed; please wait."));
  }
  // A new pass transcribes the audio again rather than finishing from the live transcript.
  TRY_ASSIGN(meeting::MeetingTranscriptionRequest request, meeting::retranscribe_meeting(folder, false));
  (void)meeting::enqueue_meeting_transcription(state, std::move(request),
                                               meetings.command_services().session.job_worker);
  // This is the status of the engine, not the outcome of the pass; how this meeting fares is told
  // by engine_processing_status.
  return emitted_engine_status(call, state);
}

// Where the meeting stands in the queue, read under its lock at once.
struct QueuePlace {
  bool running_job = false;
  bool queued = false;
  bool cancelling = false;
};

// Reads all three flags under one lock, so they describe the same moment. With separate locks, a
// job going from waiting to running between two reads could be seen in neither place.
QueuePlace queue_place(meeting::MeetingJobQueue& queue, const std::string& meeting_id) {
  auto locked = meeting::lock_or_recover(queue.state);
  QueuePlace place;
  place.running_job = locked->running && *locked->running == meeting_id;
  // Running wins: a meeting whose job runs while another of its jobs waits is reported as running
  // only, so the two flags are never both true.
  place.queued = !place.running_job &&
                 std::any_of(locked->jobs.begin(), locked->jobs.end(),
                             [&](const meeting::TranscriptionJob& job) { return job.meeting_id == meeting_id; });
  // Independent of the other two flags: a request may be held for a meeting without a job, so the
  // caller also looks for a job before it names the stage "cancelling".
  place.cancelling = locked->cancel_requests.contains(meeting_id);
  return place;
}

// The job status text as the user sees the stage.
std::string running_stage(const std::string& status) {
  // Asked only while the meeting's job is running, which is why "completed" maps to "summarizing":
  // the transcript is done but the job is not. A status not listed here passes through unchanged.
  if (status.empty() || status == "running") return "transcribing";
  if (status == "cleaning") return "cleaning";
  if (status == "completed" || status == "diarizing" || status == "final_diarizing" || status == "summarizing") {
    return "summarizing";
  }
  return status;
}

// At least one recorded track, the first found in this order.
bool has_capture_audio(const std::filesystem::path& folder) {
  constexpr std::array<std::string_view, 3> kTracks = {"meeting.merged.wav", "mic.wav", "system.wav"};
  return std::any_of(kTracks.begin(), kTracks.end(),
                     [&](std::string_view name) { return regular_meeting_file(folder / name); });
}

Value processing_progress_value(const meeting::TranscriptionProgress& progress) {
  Object out;
  out.append_unchecked("stage", Value(progress.stage));
  out.append_unchecked("current", Value(progress.current));
  out.append_unchecked("total", Value(progress.total));
  out.append_unchecked("label", Value(progress.label));
  // An empty source is sent as an empty value, not as an empty string.
  out.append_unchecked("track", progress.source.empty() ? Value() : Value(progress.source));
  return Value(std::move(out));
}

// The answer of the processing status before it becomes JSON. The defaults describe a meeting with
// no state file and no job. At most one of can_cancel and can_retry is true, since the first needs
// a job in the queue and the second needs none.
struct MeetingProcessingStatusPayload {
  std::string meeting_id;
  std::string phase = "unknown";
  std::string stage;
  // True for any job the queue holds for the meeting, including one that still waits or is being
  // cancelled.
  bool running = false;
  bool queued = false;
  bool cancelling = false;
  bool can_cancel = false;
  bool can_retry = false;
  std::optional<std::string> error;
  std::optional<meeting::TranscriptionProgress> progress;
  bool has_transcript = false;
  bool has_intelligence = false;
  bool summary_failed = false;
  // Stays 0 when no state could be loaded.
  std::uint64_t updated_at_ms = 0;
};

Value processing_payload_value(const MeetingProcessingStatusPayload& payload) {
  Object out;
  out.append_unchecked("meeting_id", Value(payload.meeting_id));
  out.append_unchecked("phase", Value(payload.phase));
  out.append_unchecked("stage", Value(payload.stage));
  out.append_unchecked("running", Value(payload.running));
  out.append_unchecked("queued", Value(payload.queued));
  out.append_unchecked("cancelling", Value(payload.cancelling));
  out.append_unchecked("can_cancel", Value(payload.can_cancel));
  out.append_unchecked("can_retry", Value(payload.can_retry));
  // An absent error or progress is written as an empty value, so the keys are present in every
  // answer.
  out.append_unchecked("error", payload.error ? Value(*payload.error) : Value());
  out.append_unchecked("progress", payload.progress ? processing_progress_value(*payload.progress) : Value());
  out.append_unchecked("has_transcript", Value(payload.has_transcript));
  out.append_unchecked("has_intelligence", Value(payload.has_intelligence));
  out.append_unchecked("summary_failed", Value(payload.summary_failed));
  out.append_unchecked("updated_at_ms", Value(payload.updated_at_ms));
  return Value(std::move(out));
}

// The queue has the last word over the files. For a meeting whose file says "failed" and whose new
// job waits, the answer has stage "queued", running true, can_cancel true and no error, while
// phase still reads "failed".
support::Result<Value> engine_processing_status(meeting::EngineMeetingProcessing& meetings,
                                                const std::string& requested_id) {
  TRY_ASSIGN(std::filesystem::path folder, meetings.meeting_dir(requested_id));
  // The trimmed id, as every other meeting command takes it: a padded one would find the folder
  // but miss the meeting's job in the queue and answer it idle while it runs.
  const std::string meeting_id = folder.filename().string();
  MeetingProcessingStatusPayload payload;
  payload.meeting_id = meeting_id;
  support::Result<std::optional<meeting::MeetingProcessingState>> loaded = meeting::load_meeting_state(folder);
  // A state file that cannot be read is said so, not shown as a meeting with no state.
  if (!loaded) payload.error = loaded.error();
  // An unreadable file and a missing one both become "no state" from here on; only payload.error
  // still tells them apart.
  const std::optional<meeting::MeetingProcessingState> state = loaded.value_or(std::nullopt);
  if (state) {
    payload.phase = state->phase;
    payload.error = state->error;
    payload.updated_at_ms = state->updated_at_ms;
  }
  // A settled phase in the file is final, so a failure kept in memory cannot override it.
  if (!state || !meeting::is_settled_phase(state->phase)) {
    // A job that gave up could not always say so in the state file (a full disk): its error,
    // kept in memory, stands in for the phase the file still shows.
    std::optional<std::string> failure =
        meeting::kept_job_failure(*meetings.state().job_queue, folder.filename().string());
    // This also replaces a read error set above. The phase "failed" matters further down, where it
    // allows a retry if there is audio.
    if (failure) {
      payload.phase = "failed";
      payload.error = std::move(failure);
    }
  }
  payload.has_transcript = meeting::meeting_has_completed_transcript(folder);
  // Tells only that the file exists; its content is not read here.
  payload.has_intelligence = regular_meeting_file(folder / "meeting.ai.json");

  meeting::MeetingEngineState& engine = meetings.state();
  const QueuePlace place = queue_place(*engine.job_queue, meeting_id);
  payload.queued = place.queued;
  payload.cancelling = place.cancelling;

  bool active = true;
  // The order of the branches matters: a cancel request hides the running stage, and a request
  // without any job falls through to the idle branch.
  if (place.running_job && !place.cancelling) {
    std::string status;
    {
      // The transcription record belongs to the engine, not to one meeting, so it is read only
      // when this meeting's job is the running one. Progress and status are copied under one lock
      // so that they match.
      auto transcription = meeting::lock_or_recover(*engine.transcription);
      payload.progress = transcription->progress;
      status = transcription->status;
    }
    payload.stage = running_stage(status);
  } else if (place.cancelling && (place.running_job || place.queued)) {
    payload.stage = "cancelling";
  } else if (place.queued) {
    payload.stage = "queued";
  } else {
    active = false;
    payload.stage = payload.phase;
    // A failed summary is recognised by the error text: "Summary request timed out" with a
    // transcript but no meeting.ai.json gives the stage "summary_failed". Rewording such errors
    // changes what is detected here; the phase is left as it was.
    if (payload.has_transcript && !payload.has_intelligence && payload.error &&
        support::to_ascii_lower(*payload.error).find("summary") != std::string::npos) {
      payload.stage = "summary_failed";
      payload.summary_failed = true;
    }
  }
  // Progress counts for transcription alone: a running job with status "diarizing" has the stage
  // "summarizing", and the progress copied above is dropped.
  if (payload.stage != "transcribing") payload.progress.reset();

  if (active) {
    payload.running = true;
    // An error left by an earlier pass must not show beside a job that is still held.
    payload.error.reset();
    payload.can_cancel = !payload.cancelling;
  } else {
    const std::string& phase = payload.phase;
    // Recorded audio is required in every case. With it, "failed" allows a retry even if a
    // transcript exists, "unknown" only without a transcript, and "transcribed" or "summarized"
    // never.
    payload.can_retry =
        has_capture_audio(folder) && (phase == "failed" || phase == "cancelled" ||
                                      (!payload.has_transcript && phase != "transcribed" && phase != "summarized"));
  }
  return processing_payload_value(payload);
}

}  // namespace

// The lambdas capture nothing and look their object up on each call. Bodies that need meeting
// folders or sessions ask for EngineMeetingProcessing, the others for the bare engine state;
// "state" is only the parameter name a failed lookup reports.
void bind_meeting_engine_commands(Dispatcher& dispatcher) {
  dispatcher.bind("meeting_engine_start_session", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto meetings, managed<meeting::EngineMeetingProcessing>(call, "state"));
    // The id may be absent here, unlike in the processing status and the new pass, which read it
    // as a required string.
    TRY_ASSIGN(meeting::MeetingEngineStatus status, meetings->start_session(call.args.optional_string("meetingId")));
    return meeting::engine_status_value(status);
  });
  dispatcher.bind("meeting_engine_stop_session", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto meetings, managed<meeting::EngineMeetingProcessing>(call, "state"));
    return meeting::engine_status_value(meetings->stop_session());
  });
  dispatcher.bind("meeting_engine_get_status", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    return meeting::engine_status_value(
        meeting::meeting_engine_get_status(*state, call.app.shell().main_thread(), call.app.events()));
  });
  dispatcher.bind("meeting_engine_get_live_transcript", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    return support::json::to_value(meeting::meeting_engine_get_live_transcript(*state));
  });
  dispatcher.bind("meeting_engine_toggle_mute", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto state, managed<meeting::MeetingEngineState>(call, "state"));
    return engine_toggle_mute(call, *state);
  });
  dispatcher.bind("meeting_engine_get_processing_status", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto meetings, managed<meeting::EngineMeetingProcessing>(call, "state"));
    return engine_processing_status(*meetings, call.args.string("meetingId"));
  });
  dispatcher.bind("meeting_engine_retranscribe", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto meetings, managed<meeting::EngineMeetingProcessing>(call, "state"));
    return engine_retranscribe(call, *meetings, call.args.string("meetingId"));
  });
}

}  // namespace hesk::commands
