/*
 * Checks reading the preferences record, writing a partial update, masking service keys in text,
 * and the GET and PATCH calls that join these steps. The HTTP tests script a reply on a loopback
 * server, call fetch_preferences or patch_prefs with a hermetic client, then inspect the result,
 * the request or the log lines. One rule runs through them: a key travels whole in the request and
 * in the decoded result, but errors and log lines must hold it masked. The reply has to be
 * scripted, and the recording logger created, before the call.
 */
#include "desktop/backend_client/preferences.h"

#include <gtest/gtest.h>

#include "desktop/backend_client/key_redaction.h"
#include "desktop/backend_client/tests/hermetic_client.h"
#include "desktop/backend_client/tests/record_cases.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::backend_client {
namespace {

using support::json::Value;
using testing::RecordCase;

// The eight keys that must be present, without the surrounding braces, so that a case can append
// further keys before closing the object. It is a std::string because `"{" + kRequired` would not
// compile with two character pointers.
const std::string kRequired = R"("user_id":"u","selected_model":"m","tone_preset":"neutral","language":"en",)"
                              R"("auto_paste":true,"edit_capture":false,"polish_text_hotkey":"ctrl+p",)"
                              R"("record_hotkey":"caps_lock")";
// What kRequired decodes to and is written back as: all eighteen fields, with the ten absent ones
// at their defaults. Learning starts switched on, both server switches off, and the keys are null.
const std::string kDefaultsOut =
    R"({"user_id":"u","selected_model":"m","tone_preset":"neutral","custom_prompt":null,"language":"en",)"
    R"("output_language":"","auto_paste":true,"edit_capture":false,"polish_text_hotkey":"ctrl+p",)"
    R"("record_hotkey":"caps_lock","learning_enabled":true,"server_runtime_enabled":false,)"
    R"("server_audio_runtime_enabled":false,"gemini_api_key":null,"gateway_api_key":null,"groq_api_key":null,)"
    R"("deepinfra_api_key":null,"llm_provider":"gateway"})";

// In object form a key may be missing if it has a default, but null is refused for
// learning_enabled and output_language. In array form the first ten values must be there, even the
// two that an object may omit; after that the tail may be cut. So ten, thirteen and eighteen
// values are read, while nine and nineteen fail on their length. Unknown keys are skipped, but a
// repeated known key is an error.
TEST(Preferences, ReadsDefaultsAndRefusesBadForms) {
  const RecordCase cases[] = {
      {"only the required keys take the defaults", "{" + kRequired + "}", kDefaultsOut},
      {"custom_prompt null and an unknown key", "{" + kRequired + R"(,"custom_prompt":null,"theme":{"dark":[1]}})",
       kDefaultsOut},
      {"the array form of ten values", R"(["u","m","neutral",null,"en","",true,false,"ctrl+p","caps_lock"])",
       kDefaultsOut},
      {"the array form of thirteen values",
       R"(["u","m","neutral",null,"en","",true,false,"ctrl+p","caps_lock",true,false,false])", kDefaultsOut},
      {"the array form of all eighteen",
       R"(["u","m","custom","be brief","en","hindi",true,false,"ctrl+p","caps_lock",false,true,true,"g1",null,"q1",null,"groq"])",
       R"({"user_id":"u","selected_model":"m","tone_preset":"custom","custom_prompt":"be brief","language":"en",)"
       R"("output_language":"hindi","auto_paste":true,"edit_capture":false,"polish_text_hotkey":"ctrl+p",)"
       R"("record_hotkey":"caps_lock","learning_enabled":false,"server_runtime_enabled":true,)"
       R"("server_audio_runtime_enabled":true,"gemini_api_key":"g1","gateway_api_key":null,"groq_api_key":"q1",)"
       R"("deepinfra_api_key":null,"llm_provider":"groq"})"},
      {"the array form of nine values", R"(["u","m","neutral",null,"en","",true,false,"ctrl+p"])",
       "error: invalid length 9, expected struct Preferences with 18 elements"},
      {"the array form of nineteen values",
       R"(["u","m","c",null,"en","",true,false,"p","r",false,true,true,null,null,null,null,"g","x"])",
       "error: invalid length 19"},
      {"without record_hotkey",
       R"({"user_id":"u","selected_model":"m","tone_preset":"n","language":"en",)"
       R"("auto_paste":true,"edit_capture":false,"polish_text_hotkey":"p"})",
       "error: missing field `record_hotkey`"},
      {"learning_enabled null", "{" + kRequired + R"(,"learning_enabled":null})", "error: learning_enabled"},
      {"output_language null", "{" + kRequired + R"(,"output_language":null})", "error: output_language"},
      {"language twice", "{" + kRequired + R"(,"language":"hi"})", "error: duplicate field `language`"},
      {"a key that is a number", "{" + kRequired + R"(,"groq_api_key":5})", "error: groq_api_key"},
      {"a string", R"("prefs")", "error: invalid type"},
      {"trailing text", "{" + kRequired + "} {}", "error: "},
  };
  testing::check_record_cases<Preferences>(cases);
}

// An ordinary field is either set or left out of the body. A service key has a third state,
// cleared, which is written as null; without it an update could not tell "remove this key" from
// "leave it alone".
TEST(PrefsUpdate, WritesOnlyWhatIsSetAndNullForAClearedKey) {
  PrefsUpdate nothing;
  // A fresh update changes nothing, so its service keys must start as untouched and not as
  // cleared.
  EXPECT_EQ(prefs_update_json(nothing), "{}");

  PrefsUpdate language;
  language.output_language = "english";
  EXPECT_EQ(prefs_update_json(language), R"({"output_language":"english"})");

  PrefsUpdate mixed;
  // The fields are assigned in another order than they are written: llm_provider is set first here
  // and comes last in the body.
  mixed.llm_provider = "groq";
  mixed.gemini_api_key = KeyUpdate::set("g-1");
  mixed.gateway_api_key = KeyUpdate::cleared();
  // false has to appear in the body; a writer that tested the value and not whether it was set
  // would drop it.
  mixed.auto_paste = false;
  mixed.selected_model = "m2";
  // Declared order: the gateway key before the gemini key.
  EXPECT_EQ(
      prefs_update_json(mixed),
      R"({"selected_model":"m2","auto_paste":false,"gateway_api_key":null,"gemini_api_key":"g-1","llm_provider":"groq"})");
}

// Null means two things in this argument: for an ordinary field "not given", for a service key
// "clear it". The array form has seventeen places, one fewer than Preferences, as there is no
// user_id. All must be present, so sixteen nulls fail. In the array of seventeen, index 12 is the
// gateway key and is cleared by its null, index 13 sets the gemini key to "g", and the null at
// index 16 leaves llm_provider unset.
TEST(PrefsUpdate, ReadsTheUserInterfaceArgument) {
  struct Case {
    const char* name;
    const char* json;
    const char* expected;  // the body it sends, or "error: " and part of the sentence
  };
  const Case cases[] = {
      {"null leaves a field unset but clears a service key", R"({"custom_prompt":null,"groq_api_key":null})",
       R"({"groq_api_key":null})"},
      {"user_id and unknown keys are dropped", R"({"user_id":"u","tone_preset":"casual","colour":"red"})",
       R"({"tone_preset":"casual"})"},
      {"a set key", R"({"deepinfra_api_key":"d-1","learning_enabled":false})",
       R"({"learning_enabled":false,"deepinfra_api_key":"d-1"})"},
      {"the array form of seventeen",
       R"([null,"casual",null,null,"hindi",true,null,null,null,null,null,null,null,"g",null,null,null])",
       R"({"tone_preset":"casual","output_language":"hindi","auto_paste":true,"gateway_api_key":null,"gemini_api_key":"g",)"
       R"("groq_api_key":null,"deepinfra_api_key":null})"},
      {"the array form of sixteen", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "error: invalid length 16"},
      {"a wrong type", R"({"auto_paste":"yes"})", "error: `auto_paste`"},
      {"a key that is a number", R"({"groq_api_key":1})", "error: `groq_api_key`"},
      {"not an object", R"("x")", "error: invalid type"},
  };
  for (const Case& c : cases) {
    auto value = Value::parse(c.json);
    // The text must parse as JSON even in the error cases: what is tested is the step from a JSON
    // value to an update.
    ASSERT_TRUE(value) << c.name;
    auto update = prefs_update_from_json(*value);
    const std::string expected = c.expected;
    // The marker "error: " is seven characters long, so substr(7) leaves the part that must occur
    // somewhere in the message.
    if (expected.starts_with("error: ")) {
      ASSERT_FALSE(update) << c.name;
      EXPECT_NE(update.error().find(expected.substr(7)), std::string::npos) << c.name << ": " << update.error();
    } else {
      ASSERT_TRUE(update) << c.name << ": " << update.error();
      // Compares the update through the body it would send, which also shows that dropped keys do
      // not come back.
      EXPECT_EQ(prefs_update_json(*update), expected) << c.name;
    }
  }
}

// Two kinds of result are expected. Text that is valid JSON is written anew: compact, with sorted
// keys and escaped key names spelled out. Other text keeps its spacing and spelling, and just the
// value behind a key name is replaced. In both, null stays, since it shows that no key is set,
// while an empty string is masked like a filled one.
TEST(RedactApiKeysJson, MasksKeysAtAnyDepthAndInTextThatIsNotJson) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The rows on broken text fix where a value ends: at "&" in a form, at ";" in a message, at the
  // line end in an environment line, and at the matching quote, not an escaped one, in quoted
  // text. A value cut off before its closing quote is masked to the end and given one. A key left
  // empty must not take the next key's name for its value, or that key's real value would stay
  // readable.
  const Case cases[] = {
      {"empty and null keys, sorted output", R"({"z":1,"groq_api_key":"","gemini_api_key":null,"a":true})",
       R"({"a":true,"gemini_api_key":null,"groq_api_key":"<redacted>","z":1})"},
      {"any value but null is masked", R"({"gateway_api_key":{"k":1},"deepinfra_api_key":[1],"x":"keep"})",
       R"({"deepinfra_api_key":"<redacted>","gateway_api_key":"<redacted>","x":"keep"})"},
      {"a nested object", R"({"prefs":{"groq_api_key":"gsk-secret","tone":"casual"}})",
       R"({"prefs":{"groq_api_key":"<redacted>","tone":"casual"}})"},
      {"objects inside an array", R"([{"gemini_api_key":"AIza-secret"},2])", R"([{"gemini_api_key":"<redacted>"},2])"},
      {"a JSON string stays", R"( "plain" )", R"("plain")"},
      {"an array without keys is re-written compactly", "[1, 2 ,3]", "[1,2,3]"},
      {"text without a key is unchanged", "<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
      {"a body cut short", R"({"user_id":"u","groq_api_key":"gsk-abcdef)",
       R"({"user_id":"u","groq_api_key":"<redacted>")"},
      {"a form body", "gateway_api_key=gw-secret&x=1", "gateway_api_key=<redacted>&x=1"},
      {"an escaped quote inside the value", R"(oops {"gemini_api_key" : "a\"b", "n":1)",
       R"(oops {"gemini_api_key" : "<redacted>", "n":1)"},
      {"a key name only mentioned", "missing groq_api_key in body", "missing groq_api_key in body"},
      {"null in broken text stays", R"({"groq_api_key":null,)", R"({"groq_api_key":null,)"},
      {"a quoted dump with single quotes", R"(prefs {'gemini_api_key': 'AIza secret', 'tone': 'x'})",
       R"(prefs {'gemini_api_key': '<redacted>', 'tone': 'x'})"},
      {"an escaped key name in a body cut short", R"({"gemini\u005fapi\u005Fkey":"AIza-secret","x":)",
       R"({"gemini\u005fapi\u005Fkey":"<redacted>","x":)"},
      {"an escaped key name in JSON", R"({"groq\u005fapi_key":"gsk-secret"})", R"({"groq_api_key":"<redacted>"})"},
      {"JSON carried in a JSON string", R"({"echo":"{\"deepinfra_api_key\":\"di-sec\\\"ret\",\"n\":1}"})",
       R"({"echo":"{\"deepinfra_api_key\":\"<redacted>\",\"n\":1}"})"},
      {"an escaped name carried in a JSON string", R"(["{\"gateway\\u005fapi_key\": \"gw-secret\"}"])",
       R"(["{\"gateway\\u005fapi_key\": \"<redacted>\"}"])"},
      {"a key in an error message", R"({"error":"bad value gemini_api_key=AIza-secret; retry"})",
       R"({"error":"bad value gemini_api_key=<redacted>; retry"})"},
      {"an environment line in upper case", "DEEPINFRA_API_KEY=di-secret\nPORT=1",
       "DEEPINFRA_API_KEY=<redacted>\nPORT=1"},
      {"a debug dump", R"(Prefs { groq_api_key: Some("gsk-secret"), x: 1 })",
       R"(Prefs { groq_api_key: <redacted>, x: 1 })"},
      {"a key left empty before the next key", "groq_api_key=\n\"gateway_api_key\": \"gw-secret\"\n",
       "groq_api_key=\n\"gateway_api_key\": \"<redacted>\"\n"},
      {"a bare key before the next", "groq_api_key: gemini_api_key: AIza-secret",
       "groq_api_key: gemini_api_key: <redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_api_keys_json(c.text), c.expected) << c.name;
}

// A reader's error quotes the value it stumbled on, and that value may be a key without its name
// beside it. Hence each quoted value is masked, whatever it is.
TEST(RedactReaderDescription, MasksEveryQuotedValueAndKeepsNamesAndPositions) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Backticks alone do not decide: `12345` after "integer" is a value and is masked, while
  // `record_hotkey` after "missing field" is a name and stays. The "..." behind a shortened string
  // goes with the value. Line and column survive, so the fault can still be found.
  const Case cases[] = {
      {"a string", R"(invalid type: string "gw-secret", expected a boolean at line 1 column 90)",
       R"(invalid type: string "<redacted>", expected a boolean at line 1 column 90)"},
      {"a string with quotes, cut by the reader", R"(invalid type: string "a\"b"..., expected a boolean)",
       R"(invalid type: string "<redacted>", expected a boolean)"},
      {"a number", "invalid type: integer `12345`, expected a string at line 1 column 20",
       "invalid type: integer `<redacted>`, expected a string at line 1 column 20"},
      {"a fraction", "invalid type: floating point `1.5`, expected a string",
       "invalid type: floating point `<redacted>`, expected a string"},
      {"field names stay", "missing field `record_hotkey` at line 1 column 2",
       "missing field `record_hotkey` at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_reader_description(c.text), c.expected) << c.name;
}

// A reply in array form from a backend that leaves out the three switches: the keys move up
// three places, so the first of them arrives where a boolean belongs.
const std::string kShiftedReply =
    R"(["u","m","neutral",null,"en","",true,false,"ctrl+p","caps_lock","gw-secret-1","AIza-secret-2",null,null,"gateway"])";

// Ties reading and masking together: whichever way the reply is unreadable, neither the returned
// error nor the log may show the key.
TEST(PreferencesErrors, NoReadFailureCarriesAKey) {
  struct Case {
    const char* name;
    std::string body;
    std::string secret;
  };
  // The rows fail at different points: a value of the wrong type without its key name, a number
  // under a key name, and two bodies that are not valid JSON. The first has 18 - 3 = 15 values,
  // more than the required ten, so it is the type that fails and not the length.
  const Case cases[] = {
      {"a key where a boolean belongs", kShiftedReply, "gw-secret-1"},
      {"a key that is a number", "{" + kRequired + R"(,"groq_api_key":987654321})", "987654321"},
      {"a quoted dump", R"({'gemini_api_key': 'AIza secret'})", "AIza secret"},
      {"an escaped key name in a body cut short", R"({"deepinfra_api_key":"di-secret","user_id":)", "di-secret"},
  };
  test_http::LoopbackServer server;
  // Created before the first call, so it records the lines of all the cases.
  support::log::testing::ScopedRecordingLogger logs;
  for (const Case& c : cases) {
    // Both methods answer with the same body, because fetching and patching must each keep the key
    // out of their error.
    server.reply("GET", "/v1/preferences", test_http::Reply::json(c.body));
    server.reply("PATCH", "/v1/preferences", test_http::Reply::json(c.body));
    auto fetched = fetch_preferences(testing::hermetic_client(), {server.url(), "s"});
    auto patched = patch_prefs(testing::hermetic_client(), {server.url(), "s"}, {});
    ASSERT_FALSE(fetched) << c.name;
    ASSERT_FALSE(patched) << c.name;
    // The prefix shows that the reply did arrive and reading it failed; an error in the connection
    // would otherwise pass the search for the key below.
    EXPECT_TRUE(fetched.error().starts_with("parse prefs failed: ")) << c.name << ": " << fetched.error();
    EXPECT_TRUE(patched.error().starts_with("parse prefs failed: ")) << c.name << ": " << patched.error();
    EXPECT_EQ(fetched.error().find(c.secret), std::string::npos) << c.name << ": " << fetched.error();
    EXPECT_EQ(patched.error().find(c.secret), std::string::npos) << c.name << ": " << patched.error();
  }
  // Checked once after the loop, each recorded line against the secret of each case.
  for (const auto& line : logs.sink().events()) {
    for (const Case& c : cases) EXPECT_EQ(line.message.find(c.secret), std::string::npos) << line.message;
  }
}

// GoogleTest builds a new fixture for each test, so scripted replies and recorded requests do not
// carry over from one test to the next.
class PatchPrefs : public ::testing::Test {
 protected:
  test_http::LoopbackServer server_;
  BackendEndpoint endpoint() const { return {server_.url(), "s3cret"}; }
};

// The key is whole in the request body and in the returned preferences; the masking touches just
// the two log lines, one for each direction.
TEST_F(PatchPrefs, SendsTheUpdateAndLogsBothWaysWithKeysMasked) {
  // The reply carries the key too, so that the line for the incoming body has something to mask.
  const std::string reply = "{" + kRequired + R"(,"groq_api_key":"gsk-live"})";
  server_.reply("PATCH", "/v1/preferences", test_http::Reply::json(reply));
  support::log::testing::ScopedRecordingLogger logs;
  PrefsUpdate update;
  update.groq_api_key = KeyUpdate::set("gsk-live");
  auto prefs = patch_prefs(testing::hermetic_client(), endpoint(), update);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->groq_api_key, "gsk-live");
  auto requests = server_.requests();
  // Fatal on purpose: requests[0] is read below and would be out of range in an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"groq_api_key":"gsk-live"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  auto lines = logs.sink().events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "[patch_prefs] → PATCH " + server_.url("/v1/preferences") + R"(  body={"groq_api_key":"<redacted>"})");
  // The expected text uses the masking function itself, so it shows that the logged body went
  // through it, not that the key is gone.
  EXPECT_EQ(lines[1].message, "[patch_prefs] ← 200 OK  body=" + redact_api_keys_json(reply));
  // This search closes that gap: it would find a key that the masking function had let through.
  for (const auto& line : lines) EXPECT_EQ(line.message.find("gsk-live"), std::string::npos) << line.message;
}

TEST_F(PatchPrefs, AnUnreadableReplyNamesTheFaultAndAMaskedExcerpt) {
  // A 401 with a JSON error body: the status is not tested; the excerpt is the body re-written.
  server_.reply("PATCH", "/v1/preferences", test_http::Reply::json(R"({"error": "unauthorised"})", 401));
  auto refused = patch_prefs(testing::hermetic_client(), endpoint(), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("parse prefs failed: missing field `user_id`")) << refused.error();
  // The excerpt lacks the space after the colon that the reply had, because valid JSON is written
  // anew by the masking step.
  EXPECT_TRUE(refused.error().ends_with(R"( — raw: {"error":"unauthorised"})")) << refused.error();

  // A reply missing record_hotkey that also carries a key: named, and the key masked.
  const std::string missing =
      R"({"user_id":"u","selected_model":"m","tone_preset":"n","language":"en",)"
      R"("auto_paste":true,"edit_capture":false,"polish_text_hotkey":"p","gemini_api_key":"AIza"})";
  server_.reply("PATCH", "/v1/preferences", test_http::Reply::json(missing));
  auto unnamed = patch_prefs(testing::hermetic_client(), endpoint(), {});
  ASSERT_FALSE(unnamed);
  // The field name must survive the masking, or the message would no longer say what is wrong.
  EXPECT_NE(unnamed.error().find("missing field `record_hotkey`"), std::string::npos) << unnamed.error();
  EXPECT_EQ(unnamed.error().find("AIza"), std::string::npos) << unnamed.error();

  // 300 bytes of text with a two-byte character in bytes 200 and 201: the first 199 bytes.
  const std::string text = std::string(199, 'x') + "\xC3\xA9" + std::string(99, 'y');
  server_.reply("PATCH", "/v1/preferences", test_http::Reply::text(text, 502));
  auto cut = patch_prefs(testing::hermetic_client(), endpoint(), {});
  ASSERT_FALSE(cut);
  // A cut after 200 bytes would keep half of the two-byte character and leave invalid UTF-8, so
  // the excerpt ends before it, at 199.
  EXPECT_TRUE(cut.error().ends_with(" — raw: " + std::string(199, 'x'))) << cut.error();
}

// The body alone decides, not the status: a 401 fails because user_id is missing, and a 500 with
// complete preferences is read as a success. Unlike patch_prefs, fetching writes no log line in
// either case.
TEST(FetchPreferences, ReadsAnyStatusAndLogsNothing) {
  test_http::LoopbackServer server;
  server.reply("GET", "/v1/preferences", test_http::Reply::json(R"({"error":"unauthorised"})", 401));
  support::log::testing::ScopedRecordingLogger logs;
  auto refused = fetch_preferences(testing::hermetic_client(), {server.url(), "s"});
  ASSERT_FALSE(refused);
  // Column 24 is the closing brace of the 24-character body, the point at which the reader knows
  // that the field will not come.
  EXPECT_EQ(refused.error(), "parse prefs failed: missing field `user_id` at line 1 column 24");
  // Scripting the same route again replaces the 401 reply for the next call.
  server.reply("GET", "/v1/preferences", test_http::Reply::json("{" + kRequired + "}", 500));
  auto read = fetch_preferences(testing::hermetic_client(), {server.url(), "s"});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(support::json::encode(*read), kDefaultsOut);
  EXPECT_TRUE(logs.sink().events().empty());
}

}  // namespace
}  // namespace hesk::backend_client
