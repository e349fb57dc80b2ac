// The typed knob readers over the settings store: each reads the trimmed raw value and falls back
// to its caller's default (the text reader to none).
#include "desktop/meeting/model/meeting_setting_readers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "desktop/meeting/model/tests/meeting_settings_fixture.h"

namespace hesk::meeting {
namespace {

// The name starts with TOLVANE_MEETING_, which the update in the last test needs, since other keys
// are rejected there.
constexpr const char* kKnob = "TOLVANE_MEETING_KNOB";

class MeetingSettingReadersTest : public testing::MeetingSettingsFixture {
 protected:
  // The knob set to `raw` in the environment (none: unset) of a fresh store.
  void knob_from_env(const std::optional<std::string>& raw) {
    support::Env env = support::Env::hermetic();
    // An unset knob is left out of the environment altogether, which keeps it apart from the rows
    // that set it to "".
    if (raw) env.set(kKnob, *raw);
    use(std::move(env));
  }
};

TEST_F(MeetingSettingReadersTest, BooleanKnobs) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<bool> parsed;  // none: the default
  };
  const Case cases[] = {
      {"1", true},
      {"true", true},
      {"YES", true},
      {" On\t", true},
      {"0", false},
      {"false", false},
      {"No", false},
      {"\u00a0OFF ", false},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"maybe", std::nullopt},
      {"2", std::nullopt},
      {"y", std::nullopt},
      {"tru e", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    knob_from_env(c.raw);
    // Both defaults are tried because one could agree with the result by chance: "1" must give
    // true twice, while "maybe" must give false and then true.
    for (bool fallback : {false, true}) {
      EXPECT_EQ(meeting_setting_bool(kKnob, fallback), c.parsed.value_or(fallback))
          << '"' << c.raw.value_or("<unset>") << "\" with default " << fallback;
    }
  }
}

// A value below the minimum gives the default and is not raised to the minimum: "-2" with minimum
// -1 reads as 250, not -1.
TEST_F(MeetingSettingReadersTest, SignedIntegerKnobs) {
  struct Case {
    std::optional<std::string> raw;
    std::int32_t minimum;
    std::int32_t expected;  // the default is 250
  };
  // The rows "+-1" and "--1" use a minimum of -5 so that only their doubled sign, and not the
  // range, can refuse them. 2147483648 and -2147483649 lie one step outside 32 bits and give 250
  // instead of wrapping.
  const Case cases[] = {
      {"42", 0, 42},
      {"+42", 0, 42},
      {" -1 ", -1, -1},
      {"-2", -1, 250},  // below the minimum
      {"0", 0, 0},
      {"2147483647", 0, 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
      {"2147483648", 0, 250},
      {"-2147483649", std::numeric_limits<std::int32_t>::min(), 250},
      {"007", 0, 7},
      {"1.5", 0, 250},
      {"1e3", 0, 250},
      {"0x10", 0, 250},
      {"+-1", -5, 250},
      {"--1", -5, 250},
      {"+", 0, 250},
      {"12a", 0, 250},
      {"1 2", 0, 250},
      {"", 0, 250},
      {std::nullopt, 0, 250},
  };
  for (const Case& c : cases) {
    knob_from_env(c.raw);
    EXPECT_EQ(meeting_setting_i32(kKnob, 250, c.minimum), c.expected)
        << '"' << c.raw.value_or("<unset>") << "\" minimum " << c.minimum;
  }
}

TEST_F(MeetingSettingReadersTest, UnsignedIntegerKnobs) {
  struct Case {
    std::optional<std::string> raw;
    std::uint64_t expected;  // the default is 60
  };
  // Zero counts as no usable value here, so "0" and "000" give 60. The largest 64-bit value is
  // read exactly, and one more gives the default.
  const Case cases[] = {
      {"8192", 8192},
      {" +120 ", 120},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 60},
      {"0", 60},
      {"000", 60},
      {"-5", 60},
      {"-0", 60},
      {"5s", 60},
      {"1.0", 60},
      {"", 60},
      {std::nullopt, 60},
  };
  for (const Case& c : cases) {
    knob_from_env(c.raw);
    EXPECT_EQ(meeting_setting_u64(kKnob, 60), c.expected) << '"' << c.raw.value_or("<unset>") << '"';
  }
}

TEST_F(MeetingSettingReadersTest, TextKnobsAreTrimmedAndBlankIsUnset) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> expected;
  };
  // Only the ends are trimmed, so "two words" keeps its inner space.
  const Case cases[] = {
      {"  deepseek-v4-pro\n", "deepseek-v4-pro"},
      {"two words", "two words"},
      {" \t ", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    knob_from_env(c.raw);
    EXPECT_EQ(meeting_setting_string(kKnob), c.expected) << '"' << c.raw.value_or("<unset>") << '"';
  }
}

TEST_F(MeetingSettingReadersTest, AStoredValueWinsOverTheEnvironment) {
  write_settings(R"({"TOLVANE_MEETING_KNOB": " 90 "})");
  // This makes a fresh store that has not read the file yet; the lookup below loads the " 90 "
  // written above, and the 30 must lose to it.
  knob_from_env("30");
  EXPECT_EQ(meeting_setting_u64(kKnob, 60), 90u);
  EXPECT_EQ(meeting_setting_i32(kKnob, 60, 0), 90);
  EXPECT_EQ(meeting_setting_string(kKnob), "90");
  // The environment still holds 30, which is no boolean and would give the default true, so the
  // false below can only come from the stored "off".
  ASSERT_TRUE(update_meeting_setting(kKnob, "off"));
  EXPECT_FALSE(meeting_setting_bool(kKnob, true));
}

}  // namespace
}  // namespace hesk::meeting
