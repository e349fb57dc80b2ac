#pragma once

namespace transcribe {

// Which convolution path the encoder takes on the back end in use. Both read the engine's
// TRANSCRIBE_ switches (set, not empty, not starting with '0').

// Pointwise convolutions as plain matrix products: forced on by TRANSCRIBE_CONV_DIRECT_PW, else
// forced off by TRANSCRIBE_CONV_NO_DIRECT_PW, else on everywhere except back ends whose name
// contains "Vulkan" (null name: on).
bool transcribe_conv_direct_pw_enabled(const char* backend_name);

// The "on" variable set gives true, else the "off" variable set gives false, else the default.
bool transcribe_env_flag_pair(const char* on_name, const char* off_name, bool default_value);

}  // namespace transcribe
