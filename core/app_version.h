#pragma once
// The desktop program's version: the release name of crash reports and the app_version of
// diagnostics events both carry it.

#include <string_view>

namespace hesk::core {

inline constexpr std::string_view kHeskVersion = "2.4.4";

}  // namespace hesk::core
