#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::commands {

inline constexpr std::string_view kCommandsLog = "hesk_desktop::commands";
inline constexpr std::string_view kDesktopLog = "hesk_desktop";

}  // namespace hesk::commands
