#pragma once
// Full Unicode lower-casing of UTF-8 text, the same in every language: one-to-many mappings
// (U+0130 becomes "i" and a combining dot) and the final form of capital sigma at the end of a
// word. Used where texts are compared without regard to letter case (error texts, searches).

#include <string>
#include <string_view>

namespace hesk::core::text {

// The lower-case form of `text`. Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower(std::string_view text);

// The simple (one code point) lower-case form of `c`; `c` itself when it has none.
char32_t simple_lower(char32_t c);

bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

}  // namespace hesk::core::text
