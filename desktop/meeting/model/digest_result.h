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

  static support::json::RecordDescriptor<DigestSkipped> describe();
};

struct DigestTheme {
  std::string title;
  std::string detail;
  std::vector<std::string> meetings;  // meeting titles as the model cites them

  bool operator==(const DigestTheme&) const = default;

  static support::json::RecordDescriptor<DigestTheme> describe();
};

struct DigestDecisionItem {
  std::string text;
  std::string meeting;  // may be empty
  std::string date;     // may be empty

  bool operator==(const DigestDecisionItem&) const = default;

  static support::json::RecordDescriptor<DigestDecisionItem> describe();
};

struct DigestActionItem {
  std::string title;
  std::optional<std::string> owner;  // none when nobody was named; written as null
  std::string meeting;
  std::string date;

  bool operator==(const DigestActionItem&) const = default;

  static support::json::RecordDescriptor<DigestActionItem> describe();
};

// One selected meeting, included or not.
struct DigestPerMeeting {
  std::string id;
  std::string title;
  std::string date;   // as the page sent it, not trimmed
  std::string recap;  // empty for a skipped meeting
  bool has_intelligence = false;

  bool operator==(const DigestPerMeeting&) const = default;

  static support::json::RecordDescriptor<DigestPerMeeting> describe();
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

  static support::json::RecordDescriptor<DigestResult> describe();
};

// The history file's text: pretty-printed, no line feed at the end.
std::string encode_digest_result_file(const DigestResult& digest);

// A saved digest from its file's text; a key given twice, a missing field, a wrong type or text
// after the record fails the read with the reader's message.
support::Result<DigestResult> read_digest_result(std::string_view text);

}  // namespace hesk::meeting
