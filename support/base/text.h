#pragma once
// Text helpers for UTF-8 strings: cuts that never split a character, Unicode white space, trims
// and words, ASCII lower-casing and the quoted form used when a string is shown in a debug
// print. The decoding they rest on (and lossy decoding) is in utf8.h, included here.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/base/utf8.h"

namespace support {

// The longest prefix of at most `max_bytes` bytes that does not end inside a UTF-8 sequence.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);

// The prefix holding at most `max_chars` Unicode scalar values. Each byte that does not
// continue a sequence counts as one, so stray bytes of invalid input are counted too.
std::string cut_to_chars(std::string_view text, std::size_t max_chars);

// Characters with the Unicode White_Space property (25 code points).
bool is_unicode_white_space(char32_t c);

// Trims characters with the Unicode White_Space property from both ends (or one end). The
// result views `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Trims ASCII white space: space, \t, \n, \f and \r (not \v).
std::string_view trim_ascii(std::string_view text);

// The words of `text`: its maximal runs of characters without the Unicode White_Space property,
// in order, viewing `text`. Bytes that are not valid UTF-8 belong to the word they stand in.
std::vector<std::string_view> split_words(std::string_view text);
std::size_t count_words(std::string_view text);

// Lower-cases A-Z only; every other byte is kept.
std::string to_ascii_lower(std::string_view text);

bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// The text in double quotes with \" \\ \n \r \t \0 escaped, other control and invisible format
// characters as \u{hex}, and bytes that are not valid UTF-8 as \x{hex}.
std::string debug_quote(std::string_view text);

}  // namespace support
