#pragma once
// The rules by which the selected meetings and the model's answer become a digest: display
// titles, recaps, the span of dates, the cleaned content fields and the digest's id. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/meeting/intelligence/digest_meeting_ref.h"
#include "desktop/meeting/model/digest_payload.h"
#include "desktop/meeting/model/digest_result.h"

namespace hesk::meeting {

inline constexpr std::string_view kUntitledMeeting = "Untitled meeting";
inline constexpr std::string_view kDefaultDigestTitle = "Meeting Digest";
inline constexpr std::size_t kDigestRecapChars = 280;

// Whether meetings without minutes are analysed first: "generate" in any ASCII case.
bool is_generate_digest_mode(std::string_view mode);

// The page's title when it is not blank, else the minutes' title when there are minutes and it is
// not blank, else "Untitled meeting"; trimmed.
std::string digest_display_title(std::string_view ref_title, std::optional<std::string_view> minutes_title);

// The summary on one line (every run of white space one space, ends trimmed), cut to 280
// characters followed by " …" when longer.
std::string digest_recap(std::string_view summary);

// The references' dates in request order, trimmed, blank ones left out: none gives "", equal first
// and last give that date, else the first and the last around an en dash. Never parsed or sorted.
std::string digest_date_range(const std::vector<DigestMeetingRef>& refs);

// "digest-" and 16 lowercase hexadecimal digits of SipHash-1-3 with zero keys over the included
// ids sorted by bytes (repeats kept), each followed by 0xFF, then the mode in ASCII lower case and
// 0xFF. Skipped meetings, titles and dates play no part.
std::string digest_id(std::vector<std::string> included_meeting_ids, std::string_view mode);

// The answer's title when it is not blank, cleaned as a meeting title; else "Meeting Digest".
std::string digest_title(const std::optional<std::string>& answer_title);

// The content fields of `digest` from the answer: texts trimmed, entries without their main text
// dropped, blank list entries dropped, a missing or blank owner none. Order stays; nothing is
// merged or limited.
void fill_digest_content(DigestResult& digest, const DigestPayload& answer);

}  // namespace hesk::meeting
