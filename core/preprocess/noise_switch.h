#pragma once
// The off-switch of the noise pass, read from the environment on every call so a change takes
// effect on the next buffer.

#include <string_view>

#include "support/base/env.h"

namespace hesk::core {

inline constexpr std::string_view kNoiseSwitchVariable = "TOLVANE_AUDIO_RNNOISE";

// Off only when the variable holds "0", "false", "no" or "off" (trimmed, any letter case); on
// when it is unset, not valid Unicode, empty or anything else.
bool noise_pass_enabled(const support::Env& env);

}  // namespace hesk::core
