#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::meeting {

inline constexpr std::string_view kMeetingEngineLog = "hesk_desktop::meeting_engine";
inline constexpr std::string_view kMeetingLlmLog = "hesk_desktop::meeting::llm";

}  // namespace hesk::meeting
