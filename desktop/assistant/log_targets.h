#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::assistant {

inline constexpr std::string_view kAssistantLog = "hesk_desktop::assistant";

}  // namespace hesk::assistant
