#include "desktop/meeting/engine/capture/session_stop.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "desktop/meeting/engine/capture/live_worker_stop.h"
#include "desktop/meeting/engine/capture/session_start.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/track_merge.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/meeting/model/meeting_telemetry.h"
#include "desktop/meeting/model/processing_state.h"
#include "support/log/log.h"

namespace hesk::meeting {
namespace {

// Files a user made or a finished step wrote for them: a folder holding one is never "empty".
constexpr std::string_view kUserMeetingFiles[] = {"meeting.notes.md", "meeting.tags.json",
                                                  "meeting.manual-actions.json", "meeting.ai.json"};

struct TrackStopSide {
  std::string_view finalized_line;
  std::string_view failed_line;
  std::string_view timed_out_line;
  std::string_view timed_out_prefix;
  support::Mutex<std::optional<TrackCapture>>& slot;
  support::Mutex<std::optional<TrackSummary>>& summary;
  support::Mutex<std::optional<std::string>>& error;
  // The microphone's pending stop says so in its error text.
  std::string_view pending_suffix;
};

support::log::Fields summary_fields(const TrackSummary& summary) {
  return {{"path", summary.path.string()},
          {"duration_ms", std::to_string(summary.duration_ms)},
          {"samples_written", std::to_string(summary.samples_written)},
          {"dropped_chunks", std::to_string(summary.dropped_chunks)},
          {"native_rate", std::to_string(summary.native_rate)},
          {"peak", fmt::format("{}", summary.peak)}};
}

// One track: its summary, or none when it failed, timed out or was not running. A track that an
// earlier, still pending stop of this session finalised keeps the summary it stored then, so the
// stop that completes merges it too.
std::optional<TrackSummary> stop_track(const TrackStopSide& side, support::Clock& clock, bool same_session) {
  std::optional<TrackCapture> taken;
  {
    auto slot = lock_or_recover(side.slot);
    taken.swap(*slot);
  }
  if (!taken) return same_session ? *lock_or_recover(side.summary) : std::nullopt;
  (void)taken->stop.try_send(Signal{});
  auto reply = taken->result.recv_until(clock.now() + kCaptureStopWait);
  if (!reply) {
    std::string text = fmt::format("{}{}", side.timed_out_prefix, channel_wait_failure(reply.error()));
    support::log::warn(kMeetingEngineLog, std::string(side.timed_out_line), {{"error", text}});
    if (reply.error() == support::RecvError::Closed) {
      // The thread has ended without a word and never will answer: put back, it would keep
      // every later stop pending and the meeting could never end.
      if (taken->thread.joinable()) (void)taken->thread.join();
      *lock_or_recover(side.error) = std::move(text);
      return std::nullopt;
    }
    *lock_or_recover(side.error) = text + std::string(side.pending_suffix);
    *lock_or_recover(side.slot) = std::move(taken);
    return std::nullopt;
  }
  if (taken->thread.joinable()) (void)taken->thread.join();
  if (!reply->has_value()) {
    support::log::warn(kMeetingEngineLog, std::string(side.failed_line), {{"error", reply->error()}});
    *lock_or_recover(side.error) = reply->error();
    return std::nullopt;
  }
  TrackSummary summary = std::move(**reply);
  support::log::info(kMeetingEngineLog, std::string(side.finalized_line), summary_fields(summary));
  *lock_or_recover(side.summary) = summary;
  // A track cut short by a write error keeps what reached the disk, and the error stays shown.
  std::optional<std::string> write_error = taken->monitor ? taken->monitor->error() : std::nullopt;
  if (write_error) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] track was cut short by a write error",
                       {{"path", summary.path.string()}, {"error", *write_error}});
  }
  *lock_or_recover(side.error) = std::move(write_error);
  return summary;
}

// What a session writes into its folder while it records and what would make the fragment look
// like a meeting to transcribe; a discarded fragment loses it, and its folder goes with it when
// nothing of the user's is left there.
constexpr std::string_view kFragmentFiles[] = {"mic.wav", "system.wav", "meeting.state.json"};

void remove_fragment_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::string_view name : kFragmentFiles) {
    std::filesystem::remove(dir / name, ec);
    if (ec) {
      support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to remove discarded fragment file",
                         {{"error", ec.message()}, {"path", (dir / name).string()}});
    }
  }
  std::filesystem::remove_all(dir / "live", ec);
  if (ec) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to remove discarded fragment file",
                       {{"error", ec.message()}, {"path", (dir / "live").string()}});
  }
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The ended session's live words go with it, so the next meeting's view and chat never take
// them for their own; what the live transcript ran on stays for the status.
void end_live_transcript(LiveTranscriptState& live) {
  live.chunks.clear();
  live.session_id.reset();
  live.running = false;
  if (live.status == "running") live.status = "stopped";
}

// The end of every completed stop: no session, not active, not muted, one generation on, no
// live transcript.
std::optional<std::filesystem::path> end_session(MeetingEngineState& state) {
  state.active->exchange(false);
  state.muted->exchange(false);
  state.generation->fetch_add(1);
  std::optional<ActiveMeetingSession> ended;
  ended.swap(*lock_or_recover(state.session));
  end_live_transcript(*lock_or_recover(*state.live));
  if (!ended) return std::nullopt;
  return ended->dir;
}

}  // namespace

MeetingEngineStatus stop_meeting_session(MeetingEngineState& state, const MeetingSessionServices& services) {
  auto one_stop = lock_or_recover(state.stop_lock);
  support::Clock& clock = *services.clock;
  const std::optional<ActiveMeetingSession> session = *lock_or_recover(state.session);

  const std::optional<TrackSummary> system =
      stop_track(TrackStopSide{"[meeting_engine] system audio capture finalized",
                               "[meeting_engine] system audio capture finalize failed",
                               "[meeting_engine] system audio capture stop timed out",
                               "timed out while stopping system audio capture: ", state.system_capture,
                               state.system_summary, state.system_capture_error, ""},
                 clock, session.has_value());
  std::optional<TrackSummary> mic;
  {
    TrackStopSide side{"[meeting_engine] mic capture finalized",
                       "[meeting_engine] mic capture finalize failed",
                       "[meeting_engine] mic capture stop timed out",
                       "timed out while stopping mic capture: ",
                       state.mic_capture,
                       state.mic_summary,
                       state.last_error,
                       "; stop is still pending"};
    mic = stop_track(side, clock, session.has_value());
  }
  stop_live_transcript_worker(state, clock);

  const bool pending =
      lock_or_recover(state.mic_capture)->has_value() || lock_or_recover(state.system_capture)->has_value();
  if (pending) {
    state.active->exchange(true);
    state.muted->exchange(false);
    return meeting_engine_status(state);
  }

  if (session) {
    const std::uint64_t now = now_unix_ms(clock);
    const std::uint64_t age_ms = now > session->started_at_ms ? now - session->started_at_ms : 0;
    if (age_ms <= kStartupWindowMs) {
      std::optional<std::filesystem::path> dir = end_session(state);
      if (dir) {
        remove_fragment_files(*dir);
        remove_empty_meeting_dir(*dir);
      }
      support::log::info(kMeetingEngineLog,
                         "[meeting_engine] stop within startup window \u2014 discarding fragment without transcription",
                         {{"age_ms", std::to_string(age_ms)}});
      return meeting_engine_status(state);
    }
  }

  std::optional<MeetingTranscriptionRequest> request = merge_meeting_tracks(state, session, mic, system, clock);
  std::optional<std::filesystem::path> dir = end_session(state);
  if (!request) {
    if (dir) remove_empty_meeting_dir(*dir);
    return meeting_engine_status(state);
  }
  if (session) {
    start_meeting_telemetry(session->dir, session->meeting_id, session->started_at_ms, now_unix_ms(clock),
                            std::nullopt);
  }
  (void)enqueue_meeting_transcription(state, std::move(*request), services.job_worker);
  return meeting_engine_status(state);
}

bool holds_user_meeting_files(const std::filesystem::path& dir) {
  for (std::string_view name : kUserMeetingFiles) {
    if (regular_file(dir / name)) return true;
  }
  return false;
}

void remove_empty_meeting_dir(const std::filesystem::path& dir) {
  for (std::string_view wav : {"meeting.merged.wav", "mic.wav", "system.wav"}) {
    if (regular_file(dir / wav)) return;
  }
  if (meeting_has_completed_transcript(dir)) return;
  if (holds_user_meeting_files(dir)) return;
  std::error_code removed;
  std::filesystem::remove_all(dir, removed);
  if (removed) {
    support::log::warn(kMeetingEngineLog, "[meeting_engine] failed to remove empty meeting dir",
                       {{"error", removed.message()}, {"dir", dir.string()}});
    return;
  }
  remember_removed_meeting_id(dir);
  support::log::info(kMeetingEngineLog, "[meeting_engine] removed empty meeting dir (no audio captured)",
                     {{"dir", dir.string()}});
}

}  // namespace hesk::meeting
