#pragma once
// Log targets more than one file of this folder writes to, named once, so files compiled together
// share them.

#include <string_view>

namespace hesk::stt {

inline constexpr std::string_view kProviderTarget = "hesk_desktop::dictation_stt::provider";

}  // namespace hesk::stt
