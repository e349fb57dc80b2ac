#pragma once
// Strict UTF-8 checks for texts that cross into or out of the engine.

#include <string>
#include <string_view>

namespace transcribe::binding::detail {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence (each maximal invalid part) replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace transcribe::binding::detail
