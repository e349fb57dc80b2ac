#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::dictation {

inline constexpr std::string_view kDictationLog = "hesk_desktop::dictation";
inline constexpr std::string_view kRetryLog = "hesk_desktop::retry";

}  // namespace hesk::dictation
