/*
 * Checks the preferences record apart from any file: its defaults, decoding from JSON text and
 * from a settings object, key lookup, the rewrite of retired dictation routes, and encoding.
 * Expected records are built as the defaults plus a few changes and compared with the record's own
 * equality, so a member that decoding touched by mistake shows up as well. Decoding and the route
 * upgrade are tested apart because the decoder hands back stored values untouched; the upgrade is
 * a separate step for the caller.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/prefs/desktop_prefs.h"

namespace hesk::core {
namespace {

namespace json = support::json;

// Takes the change as a function so that a table row can state a whole expected record in one
// expression. Members the change leaves alone keep their defaults.
DesktopPrefs with(const std::function<void(DesktopPrefs&)>& change) {
  DesktopPrefs prefs = default_desktop_prefs();
  change(prefs);
  return prefs;
}

TEST(DesktopPrefsDefaults, MatchTheDocumentedValues) {
  DesktopPrefs d = default_desktop_prefs();
  EXPECT_FALSE(d.sentry_disabled || d.message_polish_mode || d.launch_at_login || d.beta_mode ||
               d.browser_context_enabled);
  // These literals pin the values themselves, while the last three checks tie the default
  // functions to the record. A changed default must be changed here on purpose.
  EXPECT_EQ(d.update_channel, "stable");
  EXPECT_EQ(d.dictation_stt, "local");
  EXPECT_EQ(d.local_stt_model, "oriserve");
  EXPECT_FALSE(d.local_stt_compat_override.has_value());
  EXPECT_EQ(default_update_channel(), d.update_channel);
  EXPECT_EQ(default_dictation_stt(), d.dictation_stt);
  EXPECT_EQ(default_local_stt_model(), d.local_stt_model);
}

// Covers both accepted shapes, object and array. Members that the text leaves out must come back
// as defaults rather than as an error.
TEST(DesktopPrefsDecode, AcceptedTextsGiveTheirRecords) {
  struct Case {
    const char* name;
    const char* text;
    DesktopPrefs expected;
  };
  const Case cases[] = {
      {"empty object", "{}", default_desktop_prefs()},
      {"one member", R"({"beta_mode":true})", with([](auto& p) { p.beta_mode = true; })},
      {"surrounding white space", " \n\t{\"launch_at_login\": true}\r\n ",
       with([](auto& p) { p.launch_at_login = true; })},
      {"unknown keys skipped whatever their value",
       R"({"x":{"deep":[1,{"a":null}]},"Beta_Mode":7,"update_channel":"beta"})",
       with([](auto& p) { p.update_channel = "beta"; })},
      {"override text", R"({"local_stt_compat_override":"cpu"})",
       with([](auto& p) { p.local_stt_compat_override = "cpu"; })},
      {"override null", R"({"local_stt_compat_override":null})", default_desktop_prefs()},
      {"short array", R"([true,"nightly"])", with([](auto& p) {
         // Two elements fill members 0 and 1 by position; the other seven stay at their defaults.
         p.sentry_disabled = true;
         p.update_channel = "nightly";
       })},
      {"empty array", "[]", default_desktop_prefs()},
      {"full array", R"([false,"s",true,true,false,true,"cloud-deepinfra-whisper-v3-turbo","nemotron-q8","o"])",
       with([](auto& p) {
         // Elements 0 and 4 are false, which is already the default, so seven of the nine members
         // need setting here.
         p.update_channel = "s";
         p.message_polish_mode = true;
         p.launch_at_login = true;
         p.browser_context_enabled = true;
         p.dictation_stt = "cloud-deepinfra-whisper-v3-turbo";
         p.local_stt_model = "nemotron-q8";
         p.local_stt_compat_override = "o";
       })},
      {"retired value kept by the decoder", R"({"dictation_stt":"hosted"})",
       with([](auto& p) { p.dictation_stt = "hosted"; })},
  };
  for (const Case& c : cases) {
    auto decoded = decode_desktop_prefs(c.text);
    // Stops the test on failure, because reading the record out of a failed result below would be
    // undefined behaviour.
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

// One bad part must fail the text as a whole: a good beta_mode before a null channel does not
// survive as a partial record.
TEST(DesktopPrefsDecode, RejectedTextsFailWhole) {
  struct Case {
    const char* name;
    const char* text;
    const char* message_part;
  };
  const Case cases[] = {
      {"empty text", "", ""},
      {"not JSON", "prefs", ""},
      {"text channel null", R"({"beta_mode":true,"update_channel":null})", ""},
      {"switch as number", R"({"beta_mode":1})", ""},
      {"duplicate key", R"({"beta_mode":true,"beta_mode":true})", "duplicate field"},
      {"array too long", "[false,\"s\",false,false,false,false,\"l\",\"m\",null,1]", ""},
      {"wrong element type in array", "[\"yes\"]", ""},
      {"number at top level", "5", "struct DesktopPrefs"},
      {"string at top level", "\"x\"", "struct DesktopPrefs"},
      {"trailing text", "{} x", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"override as number", R"({"local_stt_compat_override":3})", ""},
  };
  for (const Case& c : cases) {
    auto decoded = decode_desktop_prefs(c.text);
    // Must be fatal, since asking for the error of a successful result is undefined behaviour.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_NE(decoded.error().text().find(c.message_part), std::string::npos)
        << c.name << ": " << decoded.error().text();
  }
}

// The value path must apply the same type rules as the text path, so it gets one good object and
// one with a number where a switch belongs.
TEST(DesktopPrefsDecode, SettingsObjectFromTheInterfaceDecodesTheSameWay) {
  json::Value value = json::Object{{"beta_mode", true}, {"dictation_stt", "cloud-x"}};
  auto decoded = desktop_prefs_from_value(value);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, with([](auto& p) {
    p.beta_mode = true;
    p.dictation_stt = "cloud-x";
  }));
  EXPECT_FALSE(desktop_prefs_from_value(json::Value(json::Object{{"beta_mode", 1}})).has_value());
}

// The array order is the declaration order of the record, so each index is the expected number,
// from 0 for sentry_disabled to 8 for local_stt_compat_override. Reordering the members means
// reordering this list.
TEST(DesktopPrefsFields, KeysMapToTheirMemberNumbers) {
  const char* keys[] = {"sentry_disabled", "update_channel",  "message_polish_mode",
                        "launch_at_login", "beta_mode",       "browser_context_enabled",
                        "dictation_stt",   "local_stt_model", "local_stt_compat_override"};
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(match_desktop_prefs_field(keys[i]), i);
  // Near misses in letter case or with a trailing space must not match, because a match would set
  // a member from a key that is not its own.
  for (const char* other : {"", "Beta_mode", "beta_mode ", "unknown"}) {
    EXPECT_EQ(match_desktop_prefs_field(other), 9u) << other;
  }
}

// Matching is exact and case-sensitive: "hosted" becomes "local", while "Hosted" passes through
// unchanged like any value the upgrade does not know.
TEST(DesktopPrefsUpgrade, RetiredRoutesAreRewrittenExactly) {
  struct Case {
    const char* stored;
    const char* becomes;
  };
  const Case cases[] = {
      {"cloud-nemotron-3.5", "cloud-deepinfra-whisper-v3-turbo"},
      {"hosted", "local"},
      {"cloud-whisper-large-v3", "local"},
      {"Hosted", "Hosted"},
      {"CLOUD-NEMOTRON-3.5", "CLOUD-NEMOTRON-3.5"},
      {"local", "local"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(upgrade_retired_dictation_stt(c.stored), c.becomes) << c.stored;
}

TEST(DesktopPrefsEncode, RoundTripsEveryMember) {
  DesktopPrefs prefs = with([](auto& p) {
    p.sentry_disabled = true;
    // The quote and the line feed both need escaping in JSON, so this fails if the encoder writes
    // texts raw.
    p.update_channel = "be\"ta\n";
    p.beta_mode = true;
    // One character of three UTF-8 bytes, U+0915; it must come back as the same bytes whether the
    // encoder escapes it or not.
    p.local_stt_compat_override = "\xE0\xA4\x95";
  });
  auto decoded = decode_desktop_prefs(encode_desktop_prefs(prefs));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, prefs);
}

}  // namespace
}  // namespace hesk::core
