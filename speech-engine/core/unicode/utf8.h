#pragma once
// UTF-8 decoding and encoding for the tokenizer. Malformed input throws std::invalid_argument with
// one of the fixed "transcribe::unicode: ..." messages; it never leaves the engine's C interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

// Decodes the sequence at `pos` (which must be below text.size()) and advances `pos` past it.
// Overlong forms, surrogates and values up to 0x1FFFFF are returned as decoded.
std::uint32_t next_codepoint(std::string_view text, std::size_t& pos);

// Decodes the whole text; the first malformed sequence throws.
std::vector<std::uint32_t> utf8_to_codepoints(std::string_view text);

// 1 to 4 bytes; throws above U+10FFFF. Surrogate values are encoded like any three-byte value.
std::string codepoint_to_utf8(std::uint32_t cp);

// The sequence length a lead byte announces (a stray continuation byte counts as 1).
int utf8_sequence_length(unsigned char lead);

}  // namespace transcribe::unicode
