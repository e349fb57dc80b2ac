#pragma once
// The records of edit learning: the backend's verdict on one edit, the pending edits waiting for
// the user's decision, and the edit-review sessions. They read by the rules of the vocabulary
// records (vocabulary_records.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend_client/vocabulary_records.h"
#include "support/json/record.h"

namespace hesk::backend_client {

// One change found between the pasted output and the text the user kept.
struct AnalyzedChangeResponse {
  std::string original;
  std::string corrected;
  std::string reason;
  bool should_learn = false;
  double confidence = 0.0;
  std::optional<std::string> skip_reason;

  friend bool operator==(const AnalyzedChangeResponse&, const AnalyzedChangeResponse&) = default;
  static support::json::RecordDescriptor<AnalyzedChangeResponse> describe();
};

// One change offered to the user in an edit review.
struct ReviewCandidateResponse {
  std::string original;
  std::string corrected;
  std::string term_type;
  bool learnable = false;  // the user interface preselects learnable candidates
  std::string tag;
  std::optional<std::string> context;

  friend bool operator==(const ReviewCandidateResponse&, const ReviewCandidateResponse&) = default;
  static support::json::RecordDescriptor<ReviewCandidateResponse> describe();
};

// What an edit corrected, as the client tells classes apart.
enum class EditClass { SttError, PolishError, Correction };

struct ClassifyEditResponse {
  std::string edit_class;  // the key "class"
  std::string reason;
  std::optional<std::string> pending_id;
  std::optional<std::string> review_session_id;
  bool learned = false;
  bool notify = false;
  std::uint64_t promoted_count = 0;
  bool is_repeat = false;
  std::vector<std::string> promoted_terms;
  std::vector<std::string> learned_emails;
  std::vector<QueuedTermResponse> queued_terms;
  std::vector<AmbiguousTermResponse> ambiguous_terms;
  std::vector<NegativeTermResponse> negative_terms;
  std::vector<ReviewCandidateResponse> review_candidates;
  std::vector<AnalyzedChangeResponse> changes;

  // "stt_error" and "STT_ERROR", "polish_error" and "POLISH_ERROR"; any other text (mixed case
  // included) is a plain correction.
  EditClass classified() const;

  friend bool operator==(const ClassifyEditResponse&, const ClassifyEditResponse&) = default;
  static support::json::RecordDescriptor<ClassifyEditResponse> describe();
};

inline EditClass ClassifyEditResponse::classified() const {
  if (edit_class == "stt_error" || edit_class == "STT_ERROR") return EditClass::SttError;
  if (edit_class == "polish_error" || edit_class == "POLISH_ERROR") return EditClass::PolishError;
  return EditClass::Correction;
}

// An edit waiting for the user's decision.
struct PendingEdit {
  std::string id;
  std::optional<std::string> recording_id;
  std::string ai_output;
  std::string user_kept;
  std::int64_t timestamp_ms = 0;

  friend bool operator==(const PendingEdit&, const PendingEdit&) = default;
  static support::json::RecordDescriptor<PendingEdit> describe();
};

struct PendingEditsResponse {
  std::vector<PendingEdit> edits;
  std::int64_t total = 0;

  friend bool operator==(const PendingEditsResponse&, const PendingEditsResponse&) = default;
  static support::json::RecordDescriptor<PendingEditsResponse> describe();
};

// One edit put up for review.
struct EditReviewSessionResponse {
  std::string id;
  std::string recording_id;
  std::string ai_output;
  std::string user_kept;
  std::vector<ReviewCandidateResponse> review_candidates;
  std::vector<AnalyzedChangeResponse> detected_changes;
  std::int64_t created_at_ms = 0;

  friend bool operator==(const EditReviewSessionResponse&, const EditReviewSessionResponse&) = default;
  static support::json::RecordDescriptor<EditReviewSessionResponse> describe();
};

// The next-review-session body: JSON null when no session waits.
using NextEditReviewSession = std::optional<EditReviewSessionResponse>;

}  // namespace hesk::backend_client
