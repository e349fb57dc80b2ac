#pragma once
// The log targets of this folder's files, one name each, so files compiled together share them.

#include <string_view>

namespace hesk::gtk {

inline constexpr std::string_view kGtkLog = "hesk_desktop::gtk";

}  // namespace hesk::gtk
