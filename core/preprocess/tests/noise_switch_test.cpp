/*
 * Pins down which values of the environment variable turn the noise pass off: the whole value,
 * trimmed of white space and compared without regard to case, must be one of 0, false, no or off.
 */
#include "core/preprocess/noise_switch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hesk::core {
namespace {

TEST(NoiseSwitch, OnlyTheOffWordsTurnThePassOff) {
  struct Case {
    std::optional<std::string> value;  // none: unset
    bool enabled;
  };
  // Anything else leaves the pass on, including near misses such as "offf" and "00" and bytes that
  // are not valid UTF-8.
  const Case cases[] = {
      {std::nullopt, true},
      {"0", false},
      {"false", false},
      {"FALSE", false},
      {"No", false},
      {"off", false},
      {"oFF", false},
      {"  off  ", false},
      {"\toff\n", false},
      {"\xC2\xA0no\xE2\x80\x83", false},  // no-break space and em space are white space too
      {"1", true},
      {"on", true},
      {"yes", true},
      {"true", true},
      {"", true},
      {"   ", true},
      {"offf", true},
      {"o ff", true},
      {"disabled", true},
      {"00", true},
      {"\xFF"
       "off",
       true},             // not valid Unicode
      {"off\xC3", true},  // cut-off sequence, not valid Unicode
  };
  for (const Case& c : cases) {
    support::Env env = support::Env::hermetic();
    // Each case has an environment of its own, so the unset case is not affected by others.
    if (c.value) env.set(std::string(kNoiseSwitchVariable), *c.value);
    EXPECT_EQ(noise_pass_enabled(env), c.enabled) << (c.value ? "\"" + *c.value + "\"" : std::string("unset"));
  }
}

}  // namespace
}  // namespace hesk::core
