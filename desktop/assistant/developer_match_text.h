#pragma once
// The text forms the project matching compares: a transcript or a project term reduced to its
// lower-case letters and digits, either as words parted by single spaces or run together.

#include <string>
#include <string_view>

namespace hesk::assistant {

// Alphabetic or numeric in the Unicode sense: the characters a match term is made of.
bool is_match_char(char32_t c);

// Each character lower-cased (the full mapping, so one may become several) and kept when it is a
// letter or digit; every run of anything else becomes one space, and the ends are trimmed.
// '  Order-Service 2.0!' gives 'order service 2 0', '!!!' the empty string.
std::string normalize_match_text(std::string_view text);

// The lower-cased letters and digits alone: 'Order-Service 2.0' gives 'orderservice20'.
std::string compact_match_key(std::string_view text);

}  // namespace hesk::assistant
