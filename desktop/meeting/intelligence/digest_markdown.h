#pragma once
// A digest as one Markdown document, the text the page shows, copies and exports.

#include <string>
#include <string_view>

#include "desktop/meeting/model/digest_result.h"

namespace hesk::meeting {

// Title, the line of dates and counts, the skipped count, then each section that has content:
// summary, themes, decisions, action items grouped by owner, trends, open items and the meetings.
// No white space at the end.
std::string render_digest_markdown(const DigestResult& digest);

// The trimmed meeting and the trimmed date joined by ", ", or whichever of them is not blank;
// empty when both are.
std::string digest_source_label(std::string_view meeting, std::string_view date);

}  // namespace hesk::meeting
