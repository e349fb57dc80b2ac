#pragma once
// UTF-8 decoding and encoding: a step decoder for code that walks text one scalar at a time and
// must still handle bytes that do not form valid sequences, and the checks and conversions built
// on it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// A byte that continues a multi-byte sequence (10xxxxxx); it never starts a character.
constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// One step of decoding.
struct Utf8Step {
  std::optional<char32_t> scalar;  // empty when the bytes are ill-formed
  std::size_t length = 1;          // bytes taken: the sequence, or the maximal ill-formed subpart
};

// Decodes the scalar starting at `offset`, which must be inside `text`. The table of well-formed
// sequences decides: overlong forms, surrogates and values above U+10FFFF are ill-formed. An
// ill-formed step takes the maximal subpart, so a truncated but otherwise valid sequence is one
// step and any other bad byte a step of its own; a step never takes a byte that could start a
// character.
Utf8Step decode_utf8_at(std::string_view text, std::size_t offset);

// The length of the longest valid UTF-8 prefix of `bytes` (its size when all of it is valid).
std::size_t valid_utf8_prefix(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The number of decoding steps: Unicode scalar values, with each maximal ill-formed subpart
// counted once (the U+FFFD that from_utf8_lossy would put in its place).
std::size_t count_scalars(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart with U+FFFD: a truncated
// but otherwise valid sequence becomes one replacement, any other bad byte one each.
std::string from_utf8_lossy(std::string_view bytes);

}  // namespace support
