#pragma once

#include <string_view>

namespace hesk::backend_client {

// Log target of everything in this folder.
inline constexpr std::string_view kLogTarget = "hesk_desktop::backend";

}  // namespace hesk::backend_client
