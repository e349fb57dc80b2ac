/*
 * Produces a meeting's minutes from a transcript that must belong to the meeting asked about. With
 * an id, it refuses while that meeting's job is active, then prefers the stored transcript and
 * takes the engine's only if the engine holds the same meeting. Without an id, it uses the
 * engine's current transcript and the first folder in use. The generation itself runs on the
 * blocking pool, with its inputs moved or copied into the task, and the caller waits for it.
 */
#include "desktop/meeting/engine/commands/meeting_intelligence_command.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/meeting/engine/library/current_transcript.h"
#include "desktop/meeting/engine/library/library_scan.h"
#include "desktop/meeting/engine/library/meeting_dirs_in_use.h"
#include "desktop/meeting/engine/log_targets.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "desktop/meeting/intelligence/meeting_minutes.h"
#include "desktop/meeting/model/meeting_paths.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/log/log.h"

namespace hesk::meeting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStillProcessingError =
    "This meeting is still being processed; the summary will be available once transcription finishes.";

// The named meeting's stored transcript; else the engine's, when the engine holds that meeting.
// Taking the engine's for any other meeting would store one meeting's minutes as another's.
support::Result<SourcedTranscript> named_meeting_transcript(MeetingEngineState& state,
                                                            const core::FolderProvider& folders,
                                                            const std::optional<std::string>& valid_id) {
  if (!valid_id) return std::unexpected(std::string(kTranscriptNotReady));
  // A read error only means the stored transcript is not there to use.
  auto scanned = scan_local_meetings(state, folders, *valid_id);
  // The first test is for a failed scan, the second for a meeting that was not found. Both, like a
  // blank stored transcript, lead on to the engine's.
  if (scanned && *scanned) {
    std::string_view text = support::trim((*scanned)->transcript);
    if (!text.empty()) return SourcedTranscript{"cached-final", std::string(text)};
  }
  TRY_ASSIGN(const fs::path folder, meeting_dir(folders, *valid_id));
  if (!engine_holds_meeting(state, folder)) return std::unexpected(std::string(kTranscriptNotReady));
  return current_meeting_transcript(state);
}

// None means no context was given, blank text included; an error means it is too long.
support::Result<std::optional<std::string>> checked_analysis_context(const std::optional<std::string>& context) {
  if (!context) return std::nullopt;
  std::string_view trimmed = support::trim(*context);
  if (trimmed.empty()) return std::nullopt;
  // The limit counts Unicode scalars after trimming, not bytes: "é" as one code point counts 1
  // though it takes two bytes in UTF-8. A text of exactly the limit passes.
  if (support::count_scalars(trimmed) > kMaxAnalysisContextChars) {
    return std::unexpected("Reanalysis context must be at most " + std::to_string(kMaxAnalysisContextChars) +
                           " characters.");
  }
  return std::string(trimmed);
}

}  // namespace

// Session and status are locked one after the other, and only folder paths are copied out, so the
// comparisons run without a lock.
bool engine_holds_meeting(MeetingEngineState& state, const fs::path& meeting_folder) {
  std::optional<fs::path> session_folder;
  {
    auto session = lock_or_recover(state.session);
    if (*session) session_folder = (*session)->dir;
  }
  std::vector<fs::path> status_folders;
  {
    auto status = lock_or_recover(*state.transcription);
    for (const std::optional<fs::path>* file :
         {&status->transcript_text_path, &status->transcript_json_path, &status->diarization.json_path,
          &status->diarization.final_transcript_json_path}) {
      if (*file) status_folders.push_back((*file)->parent_path());
    }
  }
  // The job status's texts belong to the meeting its paths name; a session being recorded has
  // no transcript of its own in the status until its job writes one.
  if (!status_folders.empty()) {
    // One differing path is enough for a no: with files in A, A and B, the engine holds neither A
    // nor B.
    return std::all_of(status_folders.begin(), status_folders.end(),
                       [&](const fs::path& folder) { return same_folder(folder, meeting_folder); });
  }
  // Reached only when the status names no file; without a session either, the answer is no.
  return session_folder && same_folder(*session_folder, meeting_folder);
}

support::Result<MeetingIntelligenceResult> meeting_engine_generate_intelligence(
    MeetingEngineState& state, const MeetingIntelligenceServices& services, support::BlockingPool& pool,
    GenerateIntelligenceArgs args) {
  const std::optional<std::string> valid_id = args.meeting_id ? validate_meeting_id(*args.meeting_id) : std::nullopt;
  // Asked before any transcript is read, so a meeting in progress gets this sentence rather than
  // "not ready". An id that fails validation is looked up as it was sent.
  if (args.meeting_id && is_meeting_job_active(*state.job_queue, valid_id.value_or(*args.meeting_id))) {
    return std::unexpected(std::string(kStillProcessingError));
  }

  SourcedTranscript transcript;
  std::optional<fs::path> folder;
  if (args.meeting_id) {
    // An invalid id ends the command here with an error, which is why the next line may
    // dereference `valid_id`.
    TRY_ASSIGN(transcript, named_meeting_transcript(state, *services.folders, valid_id));
    TRY_ASSIGN(folder, meeting_dir(*services.folders, *valid_id));
  } else {
    TRY_ASSIGN(transcript, current_meeting_transcript(state));
    std::vector<fs::path> in_use = meeting_dirs_in_use(state, meetings_dir(*services.folders), std::nullopt);
    // With no folder in use, `folder` stays empty and the minutes are generated without one.
    if (!in_use.empty()) folder = std::move(in_use.front());
  }
  // Checked after the transcript, so when both are at fault the transcript's error is the one
  // returned.
  TRY_ASSIGN(std::optional<std::string> context, checked_analysis_context(args.analysis_context));

  auto joined = pool.spawn([llm = services.llm, transcript = std::move(transcript), folder = std::move(folder),
                            context = std::move(context)] {
                      return generate_meeting_intelligence(llm, transcript, folder, context);
                    })
                    .join();
  if (!joined) return std::unexpected("meeting intelligence task failed: " + joined.error().display());
  // Only a failure of the generation itself is logged here; a task that gave no answer has already
  // returned above.
  if (!*joined) {
    // The page shows one sentence for it; the log keeps the provider's answer (the key masked).
    support::log::warn(kMeetingEngineLog, "[meeting_engine] meeting summary generation failed",
                       {{"error", joined->error()}, {"meeting_id", valid_id.value_or("")}});
  }
  return std::move(*joined);
}

}  // namespace hesk::meeting
