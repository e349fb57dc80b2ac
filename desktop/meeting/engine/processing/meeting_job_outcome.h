#pragma once
// How one run of a meeting job ended, and the rule that tells a transcription failure worth
// another attempt from a final one: fixed pieces of the lower-cased error text, first match wins.

#include <string>
#include <string_view>

namespace hesk::meeting {

struct MeetingJobOutcome {
  enum class Kind { Completed, Cancelled, Retry, Failed };
  Kind kind = Kind::Completed;
  // Cancelled: the reason; Retry and Failed: the error; Completed: empty.
  std::string text;

  static MeetingJobOutcome completed() { return {Kind::Completed, {}}; }
  static MeetingJobOutcome cancelled(std::string reason) { return {Kind::Cancelled, std::move(reason)}; }
  static MeetingJobOutcome retry(std::string error) { return {Kind::Retry, std::move(error)}; }
  static MeetingJobOutcome failed(std::string error) { return {Kind::Failed, std::move(error)}; }

  bool operator==(const MeetingJobOutcome&) const = default;
};

// "Completed", "Cancelled", "Retry" or "Failed".
std::string_view outcome_kind_name(MeetingJobOutcome::Kind kind);

enum class TranscriptionErrorClass { Retry, Failed };

// The class of a transcription error that is not a cancellation.
TranscriptionErrorClass classify_transcription_error(std::string_view error);

// What a transcription error makes of the run, before anything is written: Cancelled for a
// cancellation text, else Retry or Failed by the class, a Retry on the final attempt being Failed.
MeetingJobOutcome::Kind transcription_error_verdict(std::string_view error, bool final_attempt);

}  // namespace hesk::meeting
