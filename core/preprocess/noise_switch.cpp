#include "core/preprocess/noise_switch.h"

#include <optional>
#include <string>

namespace hesk::core {

bool noise_pass_enabled(const support::Env& env) {
  const std::optional<std::string> value = env.get(kNoiseSwitchVariable);
  if (!value) return true;
  // The shared switch parser trims and ignores letter case; only its "off" words count here,
  // so an unrecognised word leaves the pass on.
  return support::parse_bool_switch(*value) != false;
}

}  // namespace hesk::core
