/*
 * Answers yes-or-no path choices from pairs of environment switches: the "on" variable is tested
 * first, so it wins when both are set.
 */
#include "speech-engine/blocks/conformer/conv_switches.h"

#include "speech-engine/core/log/env_switches.h"

#include <cstring>

namespace transcribe {

// The name match is case-sensitive, and the null test has to precede strstr, which needs a valid
// string.
bool transcribe_conv_direct_pw_enabled(const char* backend_name) {
  if (transcribe_env_flag("TRANSCRIBE_CONV_DIRECT_PW")) {
    return true;
  }
  if (transcribe_env_flag("TRANSCRIBE_CONV_NO_DIRECT_PW")) {
    return false;
  }
  // The im2col form is the faster one on Vulkan back ends.
  return backend_name == nullptr || std::strstr(backend_name, "Vulkan") == nullptr;
}

bool transcribe_env_flag_pair(const char* on_name, const char* off_name, bool default_value) {
  if (transcribe_env_flag(on_name)) {
    return true;
  }
  if (transcribe_env_flag(off_name)) {
    return false;
  }
  return default_value;
}

}  // namespace transcribe
