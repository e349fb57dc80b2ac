#pragma once
// The two scripts a bridged page runs before any of its own, in this order: the first installs
// the window's meta global from the attribute of its own element (and removes the attribute),
// the second the bridge object, which carries calls and events over this origin. Both are fixed
// text, so the asset table can carry their content-security digests.

#include <array>
#include <string_view>

namespace hesk::bridge {

// The attribute of the first script's element that holds the meta record as JSON.
inline constexpr std::string_view kMetaAttribute = "data-tolvane-meta";

const std::array<std::string_view, 2>& injected_scripts();

}  // namespace hesk::bridge
