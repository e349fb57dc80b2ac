#pragma once
// The search of the meeting library: every meeting the front end names that holds all the query's
// words somewhere in its title, tags, minutes, notes or transcript, scored by the fields they
// occur in, best first, each with a short excerpt around its first match. Files are read afresh
// on every call; nothing is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths/folder_provider.h"
#include "desktop/meeting/model/library_records.h"
#include "support/json/record.h"

namespace hesk::meeting {

struct MeetingSearchHit {
  std::string id;  // as the request gave it
  std::int32_t score = 0;
  std::vector<std::string> matched_in;  // field labels, in field order
  std::optional<std::string> snippet;   // left out when only the title or tags matched

  bool operator==(const MeetingSearchHit&) const = default;

  static support::json::RecordDescriptor<MeetingSearchHit> describe();
};

// The text around the first of `terms` (lower-cased) in `text`: from 49 characters before the
// match (or the start) to 120 after it (or the end), line breaks made spaces, trimmed, with "…"
// where the window cuts the text. None when no term occurs.
std::optional<std::string> search_snippet(std::string_view text, std::string_view lowered,
                                          const std::vector<std::string>& terms);

// A blank query answers no hits without reading anything.
std::vector<MeetingSearchHit> search_meetings(const core::FolderProvider& folders, std::string_view query,
                                              const std::vector<MeetingSearchInput>& meetings,
                                              const MeetingOverrides& overrides);

}  // namespace hesk::meeting
