#pragma once
// How a stopped meeting reaches transcription: one job per meeting in the shared queue, with a
// worker thread started on demand; and the two folder tests that decide whether a meeting is
// finished or was removed as empty.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/engine/meeting_engine_state.h"
#include "desktop/meeting/engine/transcription_request.h"
#include "support/base/result.h"

namespace hesk::meeting {

enum class EnqueueOutcome { Enqueued, AlreadyQueued, AlreadyRunning };
std::string_view enqueue_outcome_name(EnqueueOutcome outcome);

// The name of the folder that holds the request's transcript text file; empty when it has none
// or it is not UTF-8.
std::string meeting_id_of(const MeetingTranscriptionRequest& request);

// What runs on "meeting-job-worker". The body clears the queue's worker flag when it returns.
struct MeetingJobWorkerLaunch {
  std::function<void(std::shared_ptr<MeetingJobQueue>, std::shared_ptr<support::Mutex<TranscriptionState>>)> body;
  // Starts a named thread and lets it go; support::spawn_thread unless a test stands in.
  std::function<support::Result<void>(std::string name, std::function<void()> run)> spawn;
};

// Starts `run` on a detached thread of that name; a refused start is an error text.
support::Result<void> spawn_detached_thread(std::string name, std::function<void()> run);

// Queues the meeting unless it is already waiting or running; never fails towards the caller.
EnqueueOutcome enqueue_meeting_transcription(MeetingEngineState& state, MeetingTranscriptionRequest request,
                                             const MeetingJobWorkerLaunch& worker);

// How much a meeting.transcript.final.json must be to count as finished.
enum class FinalTranscriptCheck {
  // Being a file is enough: an outside file must never make a folder look empty and deletable.
  Present,
  // It must also parse as a JSON object: an empty or broken file does not stop a re-transcription.
  ParsesAsObject,
};

// Whether the folder already holds a finished transcript: a meeting.transcript.final.json that
// counts, else a meeting.transcript.json that is completed.
bool meeting_has_completed_transcript(const std::filesystem::path& folder,
                                      FinalTranscriptCheck final_check = FinalTranscriptCheck::Present);

// The readers of those two files' texts. A final transcript counts by ParsesAsObject when it is a
// JSON object; a transcript record is completed when it is an object whose "status" is
// "completed" and whose "transcript" string holds more than white space.
bool final_transcript_text_counts(std::string_view text);
bool transcript_text_is_completed(std::string_view text);

// Keeps the id of a meeting folder removed as empty, for the UI to drop from its list. Ids the
// engine made up ("local-…") are not kept.
void remember_removed_meeting_id(const std::filesystem::path& folder);

// The kept ids, leaving the list empty.
std::vector<std::string> take_discarded_meeting_ids();

}  // namespace hesk::meeting
