#pragma once
// Small text operations the meeting code shares: time stamps, shortened error bodies and
// labels, and model replies freed of a Markdown code fence.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hesk::meeting {

// Whole minutes and the remaining whole seconds, each with at least two digits: 65000 gives
// "01:05", 7500000 gives "125:00".
std::string format_mm_ss(std::uint64_t ms);

// At most 800 bytes of a provider's or tool's output; a longer text is cut at a character boundary
// and "..." is appended.
std::string truncate_error_body(std::string_view body);

// The trimmed text; when it has more than `max_chars` characters, its first `max_chars` followed
// by " …".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// The trimmed title (or "Untitled meeting"), then " · " and the trimmed date when there is one.
std::string digest_ref_label(std::string_view title, std::string_view date);

// The text without a code fence around it. Only a fence at the very start counts; its language
// tag line goes with it.
std::string strip_code_fences(std::string_view text);

// `text` and a line feed at the end of `out`.
void append_line(std::string& out, std::string_view text);

}  // namespace hesk::meeting
