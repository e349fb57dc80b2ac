/*
 * Checks how `take_arguments` turns a command's payload into typed arguments, or into one
 * rejection text. Each test looks up a real entry of the command table, feeds it JSON or raw
 * bytes, and then reads either the error or the typed getters. The expected errors are written out
 * in full, so a change in wording, in parameter order or in an argument's type within the table
 * shows up here. Unknown members are ignored, and a null counts as absent for an optional argument
 * but is an error for a required one.
 */
#include "desktop/commands/arguments.h"

#include <gtest/gtest.h>

#include "support/base/panic.h"

namespace hesk::commands {
namespace {

using support::json::Value;

// Returns a reference into the table, not a copy. An unknown name panics, so a typo in a test
// stops with a clear message and the empty index is not read.
const CommandSpec& spec_of(std::string_view name) {
  auto index = find_command(name);
  if (!index) support::panic("no such command in the table");
  return command_table()[*index];
}

Value parsed(std::string_view text) {
  auto value = Value::parse(text);
  if (!value) support::panic("bad test JSON");
  return *value;
}

// Every row must fail, and the error names one argument only: the first in parameter order that
// cannot be read, whatever order the payload has.
TEST(TakeArguments, RejectsWithTheFirstFailingKeyAndTheReadersMessage) {
  struct Case {
    const char* command;
    const char* payload;
    std::string expected;  // the whole rejection
  };
  // Keys must match exactly, so `URL` and `meeting_id` count as missing. A wrong JSON kind gives
  // "invalid type", while an integer outside the range gives "invalid value": 9223372036854775808
  // is one above the largest i64, and -1 is below any u64. Integer arguments refuse even `3.0`,
  // because the number's written form counts and not only its value. For a list, the message ends
  // with the index of the bad element.
  const Case cases[] = {
      {"open_external", R"({})",
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", R"({"url":null})",
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {"open_external", R"({"url":5})",
       "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
      {"open_external", R"({"URL":"https://x"})",
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"meeting_engine_get_notes", R"({"meeting_id":"m1"})",
       "invalid args `meetingId` for command `meeting_engine_get_notes`: command meeting_engine_get_notes missing "
       "required key meetingId"},
      {"set_status_bar_persistent", R"({"persistent":"yes"})",
       "invalid args `persistent` for command `set_status_bar_persistent`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_status_bar_persistent", R"({"persistent":true,"reason":7})",
       "invalid args `reason` for command `set_status_bar_persistent`: invalid type: integer `7`, expected a string"},
      // Both keys fail; the first in parameter order is named.
      {"resize_status_bar", R"({"width":"wide","height":null})",
       "invalid args `width` for command `resize_status_bar`: invalid type: string \"wide\", expected f64"},
      {"resize_status_bar", R"({"height":"tall"})",
       "invalid args `width` for command `resize_status_bar`: command resize_status_bar missing required key width"},
      {"get_history", R"({"limit":1.5})",
       "invalid args `limit` for command `get_history`: invalid type: floating point `1.5`, expected i64"},
      {"get_history", R"({"limit":3.0})",
       "invalid args `limit` for command `get_history`: invalid type: floating point `3.0`, expected i64"},
      {"get_history", R"({"before":9223372036854775808})",
       "invalid args `before` for command `get_history`: invalid value: integer `9223372036854775808`, expected i64"},
      {"read_backend_log", R"({"maxLines":-1})",
       "invalid args `maxLines` for command `read_backend_log`: invalid value: integer `-1`, expected u64"},
      {"diagnose_ax", R"({})",
       "invalid args `delaySecs` for command `diagnose_ax`: command diagnose_ax missing required key delaySecs"},
      {"diagnose_ax", R"({"delaySecs":null})",
       "invalid args `delaySecs` for command `diagnose_ax`: invalid type: null, expected u64"},
      {"diagnose_ax", R"({"delaySecs":2.5})",
       "invalid args `delaySecs` for command `diagnose_ax`: invalid type: floating point `2.5`, expected u64"},
      {"meeting_engine_get_meeting_overviews", R"({"meetingIds":["a",3]})",
       "invalid args `meetingIds` for command `meeting_engine_get_meeting_overviews`: invalid type: integer `3`, "
       "expected a string at `[1]`"},
      {"meeting_engine_get_meeting_overviews", R"({"meetingIds":"a"})",
       "invalid args `meetingIds` for command `meeting_engine_get_meeting_overviews`: invalid type: string \"a\", "
       "expected a sequence"},
      {"set_desktop_prefs", R"({"prefs":"x"})",
       "invalid args `prefs` for command `set_desktop_prefs`: invalid type: string \"x\", expected a map"},
      {"set_desktop_prefs", R"({"prefs":null})",
       "invalid args `prefs` for command `set_desktop_prefs`: invalid type: null, expected a map"},
      {"meeting_engine_set_manual_actions", R"({"meetingId":"m","items":{}})",
       "invalid args `items` for command `meeting_engine_set_manual_actions`: invalid type: map, expected a sequence"},
      // A payload that is no object has no members.
      {"open_external", R"(["https://x"])",
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", R"("https://x")",
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
  };
  for (const Case& c : cases) {
    auto taken = take_arguments(spec_of(c.command), parsed(c.payload));
    // The error may be read only when the result failed, so this has to stop the test before the
    // comparison.
    ASSERT_FALSE(taken) << c.command << " " << c.payload;
    EXPECT_EQ(taken.error(), c.expected) << c.payload;
  }
}

TEST(TakeArguments, GivesTheBodyTheTypedValues) {
  const CommandSpec& resize = spec_of("resize_status_bar");
  // A floating point argument takes both `3` and `3.0`, unlike the integer ones above. The unknown
  // `extra` member is skipped, however deep it is.
  auto whole = take_arguments(resize, parsed(R"({"width":3,"height":3.0,"extra":{"deep":[1]}})"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->number("width"), 3.0);
  EXPECT_EQ(whole->number("height"), 3.0);

  const CommandSpec& history = spec_of("get_history");
  // Both ends of the signed range must come through exactly. A detour through a double would lose
  // them, since it cannot hold 9223372036854775807.
  auto limits = take_arguments(history, parsed(R"({"limit":-9223372036854775808,"before":9223372036854775807})"));
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(limits->optional_signed("limit"), INT64_MIN);
  EXPECT_EQ(limits->optional_signed("before"), INT64_MAX);

  const CommandSpec& log = spec_of("read_backend_log");
  // This value is above the largest signed 64-bit integer, so it survives only if unsigned
  // arguments are not read through a signed type.
  auto most = take_arguments(log, parsed(R"({"maxLines":18446744073709551615})"));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->optional_unsigned("maxLines"), UINT64_MAX);

  const CommandSpec& overviews = spec_of("meeting_engine_get_meeting_overviews");
  auto ids = take_arguments(overviews, parsed(R"({"meetingIds":["a","b"]})"));
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->strings("meetingIds"), (std::vector<std::string>{"a", "b"}));

  const CommandSpec& prefs = spec_of("set_desktop_prefs");
  // No record check is passed here, so the argument only has to be a map and comes back as plain
  // JSON, its members unchecked.
  auto record = take_arguments(prefs, parsed(R"({"prefs":{"launch_at_login":true}})"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->record("prefs"), parsed(R"({"launch_at_login":true})"));
}

TEST(TakeArguments, OptionalArgumentsAbsentOrNullHaveNoValue) {
  const CommandSpec& persistent = spec_of("set_status_bar_persistent");
  // The first payload leaves the optional keys out and the second sets them to null; both must
  // give no value. The required `persistent` is false, which must stay distinct from absent.
  for (const char* payload : {R"({"persistent":false})", R"({"persistent":false,"reason":null,"interactive":null})"}) {
    auto taken = take_arguments(persistent, parsed(payload));
    ASSERT_TRUE(taken) << payload;
    EXPECT_FALSE(taken->boolean("persistent"));
    EXPECT_EQ(taken->optional_string("reason"), std::nullopt) << payload;
    EXPECT_EQ(taken->optional_boolean("interactive"), std::nullopt) << payload;
  }
  // Every argument optional: an empty object, and no arguments at all, are both fine.
  for (const char* payload : {"{}", "null"}) {
    auto taken = take_arguments(spec_of("present_status_bar"), parsed(payload));
    ASSERT_TRUE(taken) << payload;
    EXPECT_EQ(taken->optional_string("reason"), std::nullopt);
  }
}

// When no required key is missing, the payload as a whole is still checked, and the message uses
// `args` in place of an argument name. With a required key the missing key is reported instead, as
// the array passed to `open_external` shows in the first test.
TEST(TakeArguments, ArgumentsThatAreNoObjectAreRefusedWhenNoKeyIsMissing) {
  struct Case {
    const char* command;
    const char* payload;
    std::string expected;
  };
  const Case cases[] = {
      {"get_hostname", "[]", "invalid args `args` for command `get_hostname`: invalid type: sequence, expected a map"},
      {"get_hostname", "5",
       "invalid args `args` for command `get_hostname`: invalid type: integer `5`, expected a map"},
      {"get_hostname", R"("x")",
       "invalid args `args` for command `get_hostname`: invalid type: string \"x\", expected a map"},
      {"present_status_bar", "[]",
       "invalid args `args` for command `present_status_bar`: invalid type: sequence, expected a map"},
      {"present_status_bar", "true",
       "invalid args `args` for command `present_status_bar`: invalid type: boolean `true`, expected a map"},
  };
  for (const Case& c : cases) {
    auto taken = take_arguments(spec_of(c.command), parsed(c.payload));
    ASSERT_FALSE(taken) << c.command << " " << c.payload;
    EXPECT_EQ(taken.error(), c.expected) << c.payload;
  }
  // A null payload stands for a call without arguments, so it passes like an empty object does.
  for (const char* payload : {"{}", "null", R"({"unused":1})"}) {
    EXPECT_TRUE(take_arguments(spec_of("get_hostname"), parsed(payload))) << payload;
  }
}

// Raw bytes have no members to look up, so the first parameter fails at once. This holds even for
// the optional `reason`, which would be fine if it were merely absent: bytes are not treated like
// a null payload.
TEST(TakeArguments, ABytesPayloadFailsTheFirstArgumentOnly) {
  platform::CommandPayload bytes = std::vector<std::uint8_t>{1, 2, 3};
  struct Case {
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"open_external",
       "invalid args `url` for command `open_external`: command open_external expected a value for key url but the IPC "
       "call used a bytes payload"},
      {"present_status_bar",
       "invalid args `reason` for command `present_status_bar`: command present_status_bar expected a value for key "
       "reason but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    auto taken = take_arguments(spec_of(c.command), bytes);
    ASSERT_FALSE(taken) << c.command;
    EXPECT_EQ(taken.error(), c.expected);
  }
  // A command without arguments never looks at the payload.
  EXPECT_TRUE(take_arguments(spec_of("get_hostname"), bytes));
}

// A small record for trying out typed decoding. `level` is unsigned and 32 bits wide, which is
// where the "expected u32" in the error below comes from.
struct Settings {
  std::string name;
  std::uint32_t level = 0;
  // Ties each JSON member name to the field it fills; the decoder takes the expected type from the
  // field itself.
  static support::json::RecordDescriptor<Settings> describe() {
    namespace json = support::json;
    return json::record("Settings", json::field("name", &Settings::name), json::field("level", &Settings::level));
  }
};

TEST(TakeArguments, ABoundRecordCheckGivesTheReadersMessageAndTheDecodedRecord) {
  const CommandSpec& save = spec_of("developer_save_settings");
  // The check is bound by argument name, so "settings" must match the parameter in the command's
  // spec. With it, the record's members are checked while the arguments are taken, before a
  // command body would run.
  RecordChecks checks = {{"settings", record_check<Settings>()}};
  auto bad = take_arguments(save, parsed(R"({"settings":{"name":"a","level":-2}})"), checks);
  ASSERT_FALSE(bad);
  // The -2 is an integer but out of range, so it is an "invalid value", and the path at the end
  // names the member inside the record, not the argument.
  EXPECT_EQ(
      bad.error(),
      "invalid args `settings` for command `developer_save_settings`: invalid value: integer `-2`, expected u32 at "
      "`level`");
  // Unknown members are ignored inside a checked record too, just as they are at the top level.
  auto good = take_arguments(save, parsed(R"({"settings":{"name":"a","level":2,"unknown":1}})"), checks);
  ASSERT_TRUE(good) << good.error();
  Settings settings = good->decoded<Settings>("settings");
  EXPECT_EQ(settings.name, "a");
  EXPECT_EQ(settings.level, 2u);
}

// Bad input from a caller comes back as an error, but a getter that does not fit the spec panics,
// because that is a mistake in the code. Both a name the command lacks and the wrong kind of
// getter count: `url` is a required string, so asking for it as an optional one panics although
// the value is there.
TEST(Arguments, AskingForAnArgumentTheCommandLacksIsAProgrammingError) {
  auto taken = take_arguments(spec_of("open_external"), parsed(R"({"url":"https://x"})"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->string("url"), "https://x");
  EXPECT_THROW((void)taken->string("link"), support::Panic);
  EXPECT_THROW((void)taken->optional_string("url"), support::Panic);
}

}  // namespace
}  // namespace hesk::commands
