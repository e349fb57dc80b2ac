#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::core {

inline constexpr std::string_view kCrashLog = "hesk_core::crash";

}  // namespace hesk::core
