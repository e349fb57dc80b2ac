#pragma once
// Where the sign-in listener's lines go.

#include <string_view>

namespace hesk::account {

inline constexpr std::string_view kOAuthLogTarget = "hesk_desktop::enterprise_oauth";

}  // namespace hesk::account
