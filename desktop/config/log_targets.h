#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::config {

inline constexpr std::string_view kConfigLog = "hesk_desktop::config";

}  // namespace hesk::config
