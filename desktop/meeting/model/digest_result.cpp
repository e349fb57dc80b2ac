/*
 * Defines the JSON form of a finished digest and reads it back. DigestResult::describe() is the
 * root table, and the themes, decisions, actions, skipped and per-meeting entries nest through
 * their own describe() methods. Encoding and decoding share these tables, so changing a key or its
 * strictness affects digests already saved as well as new ones.
 */
#include "desktop/meeting/model/digest_result.h"

namespace hesk::meeting {

namespace json = support::json;

support::json::RecordDescriptor<DigestSkipped> DigestSkipped::describe() {
  namespace json = support::json;
  using S = DigestSkipped;
  return json::record("DigestSkipped", json::field("id", &S::id), json::field("title", &S::title),
                      json::field("reason", &S::reason));
}

support::json::RecordDescriptor<DigestTheme> DigestTheme::describe() {
  namespace json = support::json;
  using T = DigestTheme;
  return json::record("DigestTheme", json::field("title", &T::title), json::field("detail", &T::detail),
                      json::field("meetings", &T::meetings));
}

support::json::RecordDescriptor<DigestDecisionItem> DigestDecisionItem::describe() {
  namespace json = support::json;
  using D = DigestDecisionItem;
  // Meeting and date may be empty strings but must be present; unlike in the model's payload,
  // leaving them out fails the read.
  return json::record("DigestDecisionItem", json::field("text", &D::text), json::field("meeting", &D::meeting),
                      json::field("date", &D::date));
}

support::json::RecordDescriptor<DigestActionItem> DigestActionItem::describe() {
  namespace json = support::json;
  using A = DigestActionItem;
  // `owner` alone is optional: an item without an owner still reads, while one without a meeting
  // or date makes the whole digest unreadable.
  return json::record("DigestActionItem", json::field("title", &A::title), json::optional("owner", &A::owner),
                      json::field("meeting", &A::meeting), json::field("date", &A::date));
}

support::json::RecordDescriptor<DigestPerMeeting> DigestPerMeeting::describe() {
  namespace json = support::json;
  using P = DigestPerMeeting;
  return json::record("DigestPerMeeting", json::field("id", &P::id), json::field("title", &P::title),
                      json::field("date", &P::date), json::field("recap", &P::recap),
                      json::field("has_intelligence", &P::has_intelligence));
}

support::json::RecordDescriptor<DigestResult> DigestResult::describe() {
  namespace json = support::json;
  using R = DigestResult;
  // A key added with field() would make every digest saved before it unreadable, since a missing
  // field rejects the file. Adding it with defaulted(), as for created_at below, keeps those files
  // readable.
  return json::record("DigestResult", json::field("id", &R::id), json::field("title", &R::title),
                      json::field("date_range", &R::date_range), json::field("meeting_count", &R::meeting_count),
                      json::field("included_meeting_ids", &R::included_meeting_ids),
                      json::field("skipped", &R::skipped), json::field("executive_summary", &R::executive_summary),
                      json::field("themes", &R::themes), json::field("decisions", &R::decisions),
                      json::field("action_items", &R::action_items), json::field("trends", &R::trends),
                      json::field("open_items", &R::open_items), json::field("per_meeting", &R::per_meeting),
                      json::field("markdown", &R::markdown), json::field("provider", &R::provider),
                      json::field("model", &R::model), json::field("latency_ms", &R::latency_ms),
                      json::defaulted("created_at", &R::created_at));
}

// Pretty-printed because this is the text of a history file.
std::string encode_digest_result_file(const DigestResult& digest) { return json::encode(digest, json::Style::pretty); }

support::Result<DigestResult> read_digest_result(std::string_view text) {
  auto digest = json::decode<DigestResult>(text);
  // One bad nested entry, such as a theme without "detail", ends up here and loses the digest as a
  // whole.
  if (!digest) return std::unexpected(digest.error().text());
  // Moves the lists and the markdown text out instead of copying them.
  return std::move(*digest);
}

}  // namespace hesk::meeting
