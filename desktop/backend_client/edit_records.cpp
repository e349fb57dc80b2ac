/*
 * Binds the JSON keys of the edit-learning replies to struct members, one descriptor for each
 * record type. The binding is by member pointer, so renaming a member leaves the wire key alone,
 * while changing a string here changes the format shared with the backend. Records nest through
 * vector members, so a descriptor for an inner record also shapes the replies that contain it.
 */
#include "desktop/backend_client/edit_records.h"

namespace hesk::backend_client {

support::json::RecordDescriptor<AnalyzedChangeResponse> AnalyzedChangeResponse::describe() {
  namespace json = support::json;
  using R = AnalyzedChangeResponse;
  return json::record("AnalyzedChangeResponse", json::field("original", &R::original),
                      json::field("corrected", &R::corrected), json::field("reason", &R::reason),
                      json::defaulted("should_learn", &R::should_learn), json::defaulted("confidence", &R::confidence),
                      json::defaulted("skip_reason", &R::skip_reason));
}

// learnable is a plain field although its member has an initialiser; only context is defaulted.
support::json::RecordDescriptor<ReviewCandidateResponse> ReviewCandidateResponse::describe() {
  namespace json = support::json;
  using R = ReviewCandidateResponse;
  return json::record("ReviewCandidateResponse", json::field("original", &R::original),
                      json::field("corrected", &R::corrected), json::field("term_type", &R::term_type),
                      json::field("learnable", &R::learnable), json::field("tag", &R::tag),
                      json::defaulted("context", &R::context));
}

// "class" is a C++ keyword and cannot name a member, hence edit_class. The text is kept as
// received and sorted later by classified(): "STT_ERROR" gives SttError, "Stt_Error" gives
// Correction. pending_id goes through json::optional and review_session_id through json::defaulted
// although both members are std::optional, so the member type alone does not tell which helper a
// key uses.
support::json::RecordDescriptor<ClassifyEditResponse> ClassifyEditResponse::describe() {
  namespace json = support::json;
  using R = ClassifyEditResponse;
  return json::record(
      "ClassifyEditResponse", json::field("class", &R::edit_class), json::field("reason", &R::reason),
      json::optional("pending_id", &R::pending_id), json::defaulted("review_session_id", &R::review_session_id),
      json::defaulted("learned", &R::learned), json::defaulted("notify", &R::notify),
      json::defaulted("promoted_count", &R::promoted_count), json::defaulted("is_repeat", &R::is_repeat),
      json::defaulted("promoted_terms", &R::promoted_terms), json::defaulted("learned_emails", &R::learned_emails),
      json::defaulted("queued_terms", &R::queued_terms), json::defaulted("ambiguous_terms", &R::ambiguous_terms),
      json::defaulted("negative_terms", &R::negative_terms),
      json::defaulted("review_candidates", &R::review_candidates), json::defaulted("changes", &R::changes));
}

// A pending edit may have no recording id, unlike a review session, where recording_id is a plain
// string field.
support::json::RecordDescriptor<PendingEdit> PendingEdit::describe() {
  namespace json = support::json;
  return json::record(
      "PendingEdit", json::field("id", &PendingEdit::id), json::optional("recording_id", &PendingEdit::recording_id),
      json::field("ai_output", &PendingEdit::ai_output), json::field("user_kept", &PendingEdit::user_kept),
      json::field("timestamp_ms", &PendingEdit::timestamp_ms));
}

// total is a key of its own and is not compared here with the length of edits, so callers cannot
// assume the two agree.
support::json::RecordDescriptor<PendingEditsResponse> PendingEditsResponse::describe() {
  namespace json = support::json;
  return json::record("PendingEditsResponse", json::field("edits", &PendingEditsResponse::edits),
                      json::field("total", &PendingEditsResponse::total));
}

// Both lists hold the same record types as ClassifyEditResponse, where the changes travel under
// "changes" and not "detected_changes". A new key in either inner record therefore affects both
// replies.
support::json::RecordDescriptor<EditReviewSessionResponse> EditReviewSessionResponse::describe() {
  namespace json = support::json;
  using R = EditReviewSessionResponse;
  return json::record(
      "EditReviewSessionResponse", json::field("id", &R::id), json::field("recording_id", &R::recording_id),
      json::field("ai_output", &R::ai_output), json::field("user_kept", &R::user_kept),
      json::defaulted("review_candidates", &R::review_candidates),
      json::defaulted("detected_changes", &R::detected_changes), json::field("created_at_ms", &R::created_at_ms));
}

}  // namespace hesk::backend_client
