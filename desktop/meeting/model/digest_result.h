#pragma once
// A digest across several meetings as the program keeps it: the content of one file of the digest
// history and the reply of the commands that build or open a digest. Read strictly: a saved
// digest missing any field but `created_at` (or an action item's `owner`) is rejected whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/result.h"
#include "support/json/record.h"

namespace hesk::meeting {

// A selected meeting that was left out, and why.
struct DigestSkipped {
  std::string id;
  std::string title;
  std::string reason;

  bool operator==(const DigestSkipped&) const = default;

  static support::json::RecordDescriptor<DigestSkipped> describe() {
    namespace json = support::json;
    using S = DigestSkipped;
    return json::record("DigestSkipped", json::field("id", &S::id), json::field("title", &S::title),
                        json::field("reason", &S::reason));
  }
};

struct DigestTheme {
  std::string title;
  std::string detail;
  std::vector<std::string> meetings;  // meeting titles as the model cites them

  bool operator==(const DigestTheme&) const = default;

  static support::json::RecordDescriptor<DigestTheme> describe() {
    namespace json = support::json;
    using T = DigestTheme;
    return json::record("DigestTheme", json::field("title", &T::title), json::field("detail", &T::detail),
                        json::field("meetings", &T::meetings));
  }
};

struct DigestDecisionItem {
  std::string text;
  std::string meeting;  // may be empty
  std::string date;     // may be empty

  bool operator==(const DigestDecisionItem&) const = default;

  static support::json::RecordDescriptor<DigestDecisionItem> describe() {
    namespace json = support::json;
    using D = DigestDecisionItem;
    return json::record("DigestDecisionItem", json::field("text", &D::text), json::field("meeting", &D::meeting),
                        json::field("date", &D::date));
  }
};

struct DigestActionItem {
  std::string title;
  std::optional<std::string> owner;  // none when nobody was named; written as null
  std::string meeting;
  std::string date;

  bool operator==(const DigestActionItem&) const = default;

  static support::json::RecordDescriptor<DigestActionItem> describe() {
    namespace json = support::json;
    using A = DigestActionItem;
    return json::record("DigestActionItem", json::field("title", &A::title), json::optional("owner", &A::owner),
                        json::field("meeting", &A::meeting), json::field("date", &A::date));
  }
};

// One selected meeting, included or not.
struct DigestPerMeeting {
  std::string id;
  std::string title;
  std::string date;   // as the page sent it, not trimmed
  std::string recap;  // empty for a skipped meeting
  bool has_intelligence = false;

  bool operator==(const DigestPerMeeting&) const = default;

  static support::json::RecordDescriptor<DigestPerMeeting> describe() {
    namespace json = support::json;
    using P = DigestPerMeeting;
    return json::record("DigestPerMeeting", json::field("id", &P::id), json::field("title", &P::title),
                        json::field("date", &P::date), json::field("recap", &P::recap),
                        json::field("has_intelligence", &P::has_intelligence));
  }
};

struct DigestResult {
  std::string id;  // "digest-" and 16 lowercase hexadecimal digits; the history file's name
  std::string title;
  std::string date_range;
  std::uint64_t meeting_count = 0;  // included meetings
  std::vector<std::string> included_meeting_ids;
  std::vector<DigestSkipped> skipped;
  std::string executive_summary;
  std::vector<DigestTheme> themes;
  std::vector<DigestDecisionItem> decisions;
  std::vector<DigestActionItem> action_items;
  std::vector<std::string> trends;
  std::vector<std::string> open_items;
  std::vector<DigestPerMeeting> per_meeting;  // every selected meeting, in request order
  std::string markdown;
  std::string provider;
  std::string model;
  std::uint64_t latency_ms = 0;  // every model call behind the digest, added without wrapping
  std::uint64_t created_at = 0;  // milliseconds since 1970; files without it read as 0

  bool operator==(const DigestResult&) const = default;

  static support::json::RecordDescriptor<DigestResult> describe() {
    namespace json = support::json;
    using R = DigestResult;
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
};

// The history file's text: pretty-printed, no line feed at the end.
std::string encode_digest_result_file(const DigestResult& digest);

// A saved digest from its file's text; a key given twice, a missing field, a wrong type or text
// after the record fails the read with the reader's message.
support::Result<DigestResult> read_digest_result(std::string_view text);

}  // namespace hesk::meeting
