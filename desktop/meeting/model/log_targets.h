#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::meeting {

inline constexpr std::string_view kMeetingLog = "hesk_desktop::meeting";

}  // namespace hesk::meeting
