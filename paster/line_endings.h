#pragma once
// The forms a text may take in a field after it was inserted, for callers that look for it there.

#include <string>
#include <string_view>
#include <vector>

namespace hesk::paster {

// The text itself, then (when it differs) the text with every line feed replaced by carriage
// return + line feed. A line feed already preceded by a carriage return is replaced too, so a
// text holding CR LF also gets a CR CR LF form: harmless for a search, and what fields that
// expand every line feed show.
std::vector<std::string> text_line_ending_variants(std::string_view text);

}  // namespace hesk::paster
