#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::app {

inline constexpr std::string_view kDesktopLog = "hesk_desktop";
inline constexpr std::string_view kPlatformLog = "hesk_desktop::platform";

}  // namespace hesk::app
