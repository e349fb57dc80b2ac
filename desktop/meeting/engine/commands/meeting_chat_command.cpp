/*
 * Answers a question about a meeting by settling on one transcript, looking up the folder for
 * usage records, and running the chat on the blocking pool while the caller waits. Engine state is
 * read only before the task starts; the task works on its own copies and takes no engine lock
 * here.
 */
#include "desktop/meeting/engine/commands/meeting_chat_command.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "desktop/meeting/engine/library/current_transcript.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "desktop/meeting/model/telemetry_artifact.h"
#include "desktop/meeting/model/transcript_segment.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

std::optional<std::filesystem::path> telemetry_folder(const core::FolderProvider& folders,
                                                      const std::optional<std::string>& meeting_id) {
  if (!meeting_id) return std::nullopt;
  auto folder = meeting_dir(folders, *meeting_id);
  if (!folder) return std::nullopt;
  std::error_code error;
  // The telemetry file must already exist; a lookup error counts as no file, and the chat then
  // runs without a folder.
  if (!std::filesystem::is_regular_file(*folder / kTelemetryFileName, error)) return std::nullopt;
  return *folder;
}

// The words of the meeting that records now, when the question is about it: its own live lines,
// never the job status, which may hold another meeting's words processed meanwhile. None when
// the question is about another meeting.
std::optional<support::Result<SourcedTranscript>> recording_meeting_transcript(
    MeetingEngineState& state, const std::optional<std::string>& meeting_id) {
  if (!meeting_id) return std::nullopt;
  {
    // This lock is released before the live lines are locked, so the two locks are never held
    // together here.
    auto session = lock_or_recover(state.session);
    if (!session->has_value() || (*session)->meeting_id != *meeting_id) return std::nullopt;
  }
  std::vector<MeetingTranscriptSegment> lines;
  {
    auto live = lock_or_recover(*state.live);
    // The live lines may belong to another session than the one just checked; they are then left
    // out and the answer is "not ready".
    if (live->session_id == *meeting_id) {
      for (const MeetingLiveTranscriptChunk& chunk : live->chunks) {
        lines.push_back(MeetingTranscriptSegment{chunk.source, chunk.speaker_id, chunk.speaker_name, chunk.timestamp_ms,
                                                 chunk.timestamp_ms, chunk.text});
      }
    }
  }
  const std::string text = render_transcript_text(lines);
  // A view into `text`, so it is copied into a string before the function returns.
  const std::string_view trimmed = support::trim(text);
  if (trimmed.empty()) return support::Result<SourcedTranscript>(std::unexpected(std::string(kTranscriptNotReady)));
  return support::Result<SourcedTranscript>(SourcedTranscript{"live", std::string(trimmed)});
}

}  // namespace

support::Result<MeetingChatResult> meeting_engine_chat(MeetingEngineState& state, const MeetingChatServices& services,
                                                       support::BlockingPool& pool, MeetingChatCommandArgs args) {
  SourcedTranscript transcript;
  // Also a view, into `args`: it must be copied before the override is moved or changed. A blank
  // override counts as none.
  const std::string_view override_text =
      args.transcript_override ? support::trim(*args.transcript_override) : std::string_view();
  if (!override_text.empty()) {
    transcript = SourcedTranscript{"live", std::string(override_text)};
  } else if (auto recording = recording_meeting_transcript(state, args.meeting_id)) {
    // A recording meeting without words holds an error here, which ends the command instead of
    // falling back to the engine's transcript.
    TRY_ASSIGN(transcript, std::move(*recording));
  } else {
    TRY_ASSIGN(transcript, current_meeting_transcript(state));
  }
  std::optional<std::filesystem::path> folder = telemetry_folder(*services.folders, args.meeting_id);
  MeetingChatQuestion question{std::move(args.request_id), std::move(args.question), std::move(args.summary),
                               std::move(args.notes)};
  auto joined =
      pool.spawn([services, question = std::move(question), transcript = std::move(transcript),
                  folder = std::move(folder)] { return run_meeting_chat(services, question, transcript, folder); })
          .join();
  // Two layers of failure: the outer one means the task gave no answer, the inner one is the
  // chat's own result and is passed on unchanged.
  if (!joined) return std::unexpected("meeting chat task failed: " + joined.error().display());
  return std::move(*joined);
}

}  // namespace hesk::meeting
