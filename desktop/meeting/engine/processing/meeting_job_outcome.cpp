/*
 * Turns the error text of a failed transcription into a verdict on the run. A cancellation text is
 * settled first. Other errors go through an ordered table of text pieces that says whether another
 * attempt is worth it, and a final attempt turns a retry into a failure.
 */
#include "desktop/meeting/engine/processing/meeting_job_outcome.h"

#include <algorithm>
#include <array>
#include <vector>

#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "support/base/text.h"

namespace hesk::meeting {

namespace {

struct ErrorRule {
  // Searched for in the lower-cased error, so a piece with a capital letter would never match.
  std::vector<std::string_view> pieces;
  TranscriptionErrorClass verdict;
};

// In order; an error matching none is retried. The whisper tool's own time-out comes first: a
// track that ran out its whole time would only do so again.
const std::array<ErrorRule, 3> kErrorRules{{
    {{"whisper.cpp timed out"}, TranscriptionErrorClass::Failed},
    {{"rate-limit", "rate limit", "429", "timed out", "timeout", "network", "connection", "temporarily", "disk",
      "no space"},
     TranscriptionErrorClass::Retry},
    {{"no confident speech", "below speech threshold", "empty", "no audio", "api key", "_api_key",
      "authentication failed", "unauthorized", "missing whisper", "whisper.cpp binary", "whisper.cpp crashed",
      "binary not found", "model file is missing", "reinstall", "no such file", "no transcribable"},
     TranscriptionErrorClass::Failed},
}};

}  // namespace

std::string_view outcome_kind_name(MeetingJobOutcome::Kind kind) {
  switch (kind) {
    case MeetingJobOutcome::Kind::Completed: return "Completed";
    case MeetingJobOutcome::Kind::Cancelled: return "Cancelled";
    case MeetingJobOutcome::Kind::Retry: return "Retry";
    case MeetingJobOutcome::Kind::Failed: return "Failed";
  }
  return "Failed";
}

TranscriptionErrorClass classify_transcription_error(std::string_view error) {
  const std::string lower = support::to_ascii_lower(error);
  // Table order decides when several rules match: "network error: api key rejected" holds pieces
  // of the second and third rules, and the second makes it Retry.
  for (const ErrorRule& rule : kErrorRules) {
    const bool matches = std::any_of(rule.pieces.begin(), rule.pieces.end(),
                                     [&](std::string_view piece) { return lower.find(piece) != std::string::npos; });
    if (matches) return rule.verdict;
  }
  return TranscriptionErrorClass::Retry;
}

MeetingJobOutcome::Kind transcription_error_verdict(std::string_view error, bool final_attempt) {
  if (is_cancelled_error(error)) return MeetingJobOutcome::Kind::Cancelled;
  // With "connection reset", an attempt that is not final gives Retry and the final one gives
  // Failed.
  if (classify_transcription_error(error) == TranscriptionErrorClass::Retry && !final_attempt) {
    return MeetingJobOutcome::Kind::Retry;
  }
  return MeetingJobOutcome::Kind::Failed;
}

}  // namespace hesk::meeting
