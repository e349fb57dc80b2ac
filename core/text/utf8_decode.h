#pragma once
// Step-by-step UTF-8 decoding for code that walks text one scalar at a time and must still
// handle bytes that do not form valid sequences.

#include <cstddef>
#include <string>
#include <string_view>

namespace hesk::core {

struct Utf8Step {
  char32_t scalar = 0;    // the decoded scalar; meaningful only when `valid`
  std::size_t length = 1; // bytes taken: the whole sequence, or 1 for a bad byte
  bool valid = false;
};

// Decodes the scalar starting at `offset` (which must be inside `text`). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid and take one byte.
Utf8Step decode_utf8_at(std::string_view text, std::size_t offset);

// The length of the longest valid UTF-8 prefix of `bytes` (its size when all of it is valid).
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace hesk::core
