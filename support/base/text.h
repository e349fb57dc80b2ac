#pragma once
// Text helpers for UTF-8 strings: cuts that never split a character, lossy decoding, trims,
// ASCII lower-casing and the quoted form used when a string is shown in a debug print.

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 sequence.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding at most `max_chars` Unicode scalar values. Each byte that does not
// continue a sequence counts as one, so stray bytes of invalid input are counted too.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart with U+FFFD: a truncated
// but otherwise valid sequence becomes one replacement, any other bad byte one each.
std::string from_utf8_lossy(std::string_view bytes);

// Trims characters with the Unicode White_Space property from both ends (or one end). The
// result views `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Trims ASCII white space: space, \t, \n, \f and \r (not \v).
std::string_view trim_ascii(std::string_view text);

// Lower-cases A-Z only; every other byte is kept.
std::string to_ascii_lower(std::string_view text);

bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// The text in double quotes with \" \\ \n \r \t \0 escaped, other control and invisible format
// characters as \u{hex}, and bytes that are not valid UTF-8 as \x{hex}.
std::string debug_quote(std::string_view text);

}  // namespace support
