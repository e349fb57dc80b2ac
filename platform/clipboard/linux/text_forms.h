#pragma once
// The two forms clipboard text takes here: UTF-8 as X targets carry it, and UTF-16LE ending in
// one NUL unit as the text format carries it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hesk::platform::x11 {

// Ill-formed UTF-8 becomes U+FFFD.
std::vector<std::uint8_t> utf16_text_of_utf8(std::string_view utf8);
// Stops at the first NUL unit; an odd last byte is dropped, a lone surrogate becomes U+FFFD.
std::string utf8_text_of_utf16(std::span<const std::uint8_t> bytes);
// Latin-1 (the STRING target) to UTF-8.
std::string utf8_text_of_latin1(std::span<const std::uint8_t> bytes);

}  // namespace hesk::platform::x11
