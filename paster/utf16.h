#pragma once
// UTF-16 forms of text: the units typed as synthetic key events and the clipboard's text format.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hesk::paster {

// One UTF-16 unit to type, with how much of the source text is in the target once it got through.
struct TypedUnit {
  char16_t unit = 0;
  // Byte length of the source prefix that counts as typed once this unit was injected. The first
  // half of a surrogate pair does not complete its character; the carriage return that stands
  // for a line feed does (the target has its line break).
  std::size_t typed_through = 0;
};

// The units to type for `text` (valid UTF-8). A lone line feed is typed as carriage return + line
// feed, which is what edit controls expect from the Enter key; a carriage return + line feed pair
// is typed as it stands (expanding it again would give two line breaks), and its carriage
// return already counts as the whole pair; nothing else changes.
std::vector<TypedUnit> typing_units(std::string_view text);

// UTF-16LE bytes of `text` (valid UTF-8) followed by one NUL unit, as the text format stores it.
std::vector<std::uint8_t> clipboard_text_bytes(std::string_view text);

// The text of UTF-16LE clipboard bytes: empty bytes give the empty text, an odd count or an
// unpaired surrogate gives nothing; one trailing NUL unit is dropped (any other NUL stays).
std::optional<std::string> utf16_bytes_to_string(std::span<const std::uint8_t> bytes);

}  // namespace hesk::paster
