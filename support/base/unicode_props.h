#pragma once
// Unicode character properties for comparing texts the way a reader would: Alphabetic, Numeric
// (general categories Nd, Nl and No), White_Space and the full lower-case mapping, all from the
// Unicode 15.1 data. The lower-case mapping has no language or context rules (no Turkish dotless
// i, no final sigma), so one text always lower-cases the same way.

#include <string>
#include <string_view>

namespace support {

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);

// Appends the full lower-case form of `c` (one to three code points) to `out`.
void append_lowercase(std::string& out, char32_t c);

// The full lower-case form of a UTF-8 text. Bytes that are not valid UTF-8 are kept as they are,
// so lower-casing never loses or invents text.
std::string to_lowercase(std::string_view text);

}  // namespace support
