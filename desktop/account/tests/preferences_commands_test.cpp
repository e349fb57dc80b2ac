// The two preference commands against the fake backend service: what is sent, what comes back,
// what the log shows of the user's keys, and which local copies a successful change rewrites.

#include "desktop/account/preferences_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/account/tests/account_command_fixture.h"
#include "desktop/shell/state/hot_path_cache.h"
#include "desktop/shell/tray/tray_menu.h"
#include "hotkey/hotkey.h"
#include "support/json/value.h"

namespace hesk::account {
namespace {

using backend_client::Preferences;
using hotkey::RecordKey;
using hotkey::RecordKeyKind;
using support::json::Value;
using support::log::Level;

// What process_record_key() gives while the hold key is still the one set by
// make_local_copies_stale(); a test that expects no change compares against it.
constexpr RecordKey kRightOption{RecordKeyKind::RightOption, 0};

// The hook belongs to the process and not to the fixture, so a key set by one test would still be
// there in the next. That is why the fixture's constructor sets it anew.
RecordKey process_record_key() { return hotkey::process_keyboard_hook().record_key(); }

// Text that does not parse marks the test as failed and yields a default value, so the caller can
// go on without a check of its own.
Value parsed(std::string_view text) {
  auto value = Value::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

class PreferencesCommandTest : public testing::AccountCommandTest {
 protected:
  // The copies are made stale last, after the tray is set up, so that each test starts from known
  // values whatever the setup wrote. The check is an EXPECT because a constructor cannot use the
  // ASSERT macros, which return from the function.
  PreferencesCommandTest() {
    fx.states->manage(hot_path);
    fx.states->manage(tray_cache);
    EXPECT_TRUE(shell::setup_tray(fx.app, shared).has_value());
    make_local_copies_stale();
  }

  // Local values no answer of the fake carries, so that a rewrite shows.
  void make_local_copies_stale() {
    *hot_path->language.write() = "stale";
    *tray_cache->values.lock() = shell::TrayCacheValues{"stale", "stale", "stale"};
    // No answer in these tests names this key, so finding it later means that nothing was applied.
    hotkey::set_record_hotkey(hotkey::RecordHotkey{hotkey::RecordHotkey::RightOption{}});
  }

  // Sends `update_json` as the front end's argument, on the event loop so the tray applies at once.
  support::Result<Preferences> patch(std::string_view update_json) {
    auto update = prefs_update_argument(parsed(update_json));
    EXPECT_TRUE(update.has_value()) << update_json;
    // The placeholder makes a lambda that did not run show up as the error "not run" instead of
    // passing for a real outcome.
    support::Result<Preferences> result = std::unexpected(std::string("not run"));
    on_event_loop([&] { result = patch_preferences(fx.app, *update); });
    return result;
  }

  // The bodies of the PATCH requests since the test began. Clearing the logs does not shorten this
  // list, so a test with two rounds finds two entries at its end.
  std::vector<std::string> patch_bodies() {
    std::vector<std::string> bodies;
    for (const auto& request : requests_to("PATCH", "/v1/preferences")) bodies.push_back(request.body);
    return bodies;
  }

  // Keeps the lines with the command's own prefix, so that other writers to the same log do not
  // disturb the counts and positions the tests rely on.
  std::vector<std::string> patch_log_lines() {
    std::vector<std::string> lines;
    for (const auto& event : logger.sink().events()) {
      if (event.message.starts_with("[patch_prefs]")) lines.push_back(event.message);
    }
    return lines;
  }

  // Each log entry of the tray adds 1 if it mentions set_menu and 0 if not. The count runs from
  // the last clear_log(), so a test that wants a figure per round must clear first.
  std::size_t tray_menu_sets() {
    std::size_t n = 0;
    for (const auto& entry : fx.shell->log_of("tray hesk")) n += entry.find("set_menu") != std::string::npos;
    return n;
  }

  // The fixture holds on to the same objects it gives to the app's states, which lets a test read
  // directly what a command wrote into them.
  std::shared_ptr<shell::HotPathCache> hot_path = std::make_shared<shell::HotPathCache>();
  std::shared_ptr<shell::TrayCache> tray_cache = std::make_shared<shell::TrayCache>();
};

TEST(PreferencesArgument, NullAndUnknownKeysAreNotSentAndWrongTypesFail) {
  struct Case {
    const char* name;
    const char* argument;
    std::optional<std::string> body;  // none: the argument fails
  };
  // A null is dropped for service keys and plain keys alike, but an empty string is kept: "" for
  // gemini_api_key is sent as such. A wrong type fails the whole argument, while an unknown key
  // beside a good one is merely left out.
  const Case cases[] = {
      {"empty", "{}", "{}"},
      {"a null service key is left alone", R"({"deepinfra_api_key":null,"groq_api_key":null})", "{}"},
      {"a null plain key is left alone", R"({"language":null,"auto_paste":null})", "{}"},
      {"an empty service key is sent", R"({"gemini_api_key":""})", R"({"gemini_api_key":""})"},
      {"unknown keys are ignored", R"({"user_id":"u9","raw_transcript":"x","learning_enabled":true})",
       R"({"learning_enabled":true})"},
      {"a key of the wrong type", R"({"auto_paste":"yes"})", std::nullopt},
      {"a service key of the wrong type", R"({"groq_api_key":5})", std::nullopt},
      {"not an object", R"(["a"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto update = prefs_update_argument(parsed(c.argument));
    // Once both sides agree, the expected body is known to exist wherever an update does, so it
    // can be read below without another check.
    ASSERT_EQ(update.has_value(), c.body.has_value()) << c.name;
    if (update) {
      EXPECT_EQ(backend_client::prefs_update_json(*update), *c.body) << c.name;
    }
  }
}

TEST(MeetingGroqKey, IsTrimmedAndBlankEmptiesTheSlot) {
  EXPECT_EQ(meeting_groq_key(std::nullopt), std::nullopt);
  EXPECT_EQ(meeting_groq_key(""), std::nullopt);
  // Blanks and tabs alone are trimmed to nothing, which counts as no key and not as an empty one.
  EXPECT_EQ(meeting_groq_key(" \t "), std::nullopt);
  EXPECT_EQ(meeting_groq_key(" gsk-1\n"), "gsk-1");
}

TEST_F(PreferencesCommandTest, AnEmptyUpdateSendsNothingAndAppliesTheWholeAnswerAgain) {
  start_backend();
  // A null key and a key outside the update's are not sent either.
  const char* updates[] = {"{}", R"({"deepinfra_api_key":null,"gemini_api_key":null,"transcript":"x"})"};
  // Both updates come down to the same empty object, so the two rounds must look the same from
  // outside. A request is still made for each, with {} as its body.
  for (const char* update : updates) {
    SCOPED_TRACE(update);
    // Each round starts again from stale copies and empty logs. Otherwise the second would find
    // the values the first had written and could pass without applying anything.
    make_local_copies_stale();
    fx.shell->clear_log();
    logger.sink().clear();
    auto result = patch(update);
    ASSERT_TRUE(result.has_value()) << result.error();

    EXPECT_EQ(patch_bodies().back(), "{}");
    auto fetched = get_preferences(fx.app);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(*result, *fetched);
    EXPECT_EQ(result->language, "auto");
    // The count is taken after get_preferences() as well, so four lines means that they all came
    // from the change.
    EXPECT_EQ(patch_log_lines().size(), 4u) << "reading the preferences logs nothing";

    EXPECT_EQ(process_record_key(), (RecordKey{RecordKeyKind::CapsLock, 0}));
    // The three values are the output language, the hold key and the custom prompt; having no
    // prompt replaces the stale one too.
    EXPECT_EQ(*tray_cache->values.lock(), (shell::TrayCacheValues{"english", "caps_lock", std::nullopt}));
    EXPECT_EQ(tray_menu_sets(), 1u);
    EXPECT_EQ(*hot_path->language.read(), "auto");
  }
  EXPECT_EQ(patch_bodies().size(), 2u);
  // The meeting side is told once per round even though the answer holds no key. An absent key
  // therefore empties the slot and does not leave an older one standing.
  EXPECT_EQ(meetings->groq_keys(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(PreferencesCommandTest, TheHoldKeyComesFromTheAnswer) {
  start_backend();
  struct Case {
    const char* update;
    RecordKey expected;
  };
  // Names are matched by exact case: left_shift gives the modifier 0xA0, but Left_Shift falls back
  // to CapsLock, as fn does.
  const Case cases[] = {
      {R"({"record_hotkey":"left_shift"})", {RecordKeyKind::Modifier, 0xA0}},
      {R"({"record_hotkey":"right_command"})", {RecordKeyKind::Modifier, 0x5C}},
      {R"({"record_hotkey":"fn"})", {RecordKeyKind::CapsLock, 0}},
      {R"({"record_hotkey":"Left_Shift"})", {RecordKeyKind::CapsLock, 0}},
  };
  for (const Case& c : cases) {
    // Set back before each row. The last two rows both expect CapsLock, so without this the second
    // of them would pass on what the first left behind.
    hotkey::set_record_hotkey(hotkey::RecordHotkey{hotkey::RecordHotkey::RightOption{}});
    ASSERT_TRUE(patch(c.update).has_value()) << c.update;
    EXPECT_EQ(process_record_key(), c.expected) << c.update;
  }
  // An update that does not name the key still sets it again from the answer.
  hotkey::set_record_hotkey(hotkey::RecordHotkey{hotkey::RecordHotkey::RightOption{}});
  ASSERT_TRUE(patch(R"({"tone_preset":"casual"})").has_value());
  EXPECT_EQ(process_record_key(), (RecordKey{RecordKeyKind::CapsLock, 0}));
}

TEST_F(PreferencesCommandTest, TheAnswersValuesReachTheTrayTheHotPathAndTheGroqSlot) {
  start_backend();
  // The two languages differ on purpose. The tray must take output_language, hinglish, and the hot
  // path must take language, hi; a mix-up would show in the two checks below.
  ASSERT_TRUE(patch(R"({"language":"hi","output_language":"hinglish","custom_prompt":"be brief",)"
                    R"("groq_api_key":"  gsk-live  "})")
                  .has_value());
  EXPECT_EQ(*tray_cache->values.lock(), (shell::TrayCacheValues{"hinglish", "caps_lock", "be brief"}));
  EXPECT_EQ(*hot_path->language.read(), "hi");

  ASSERT_TRUE(patch(R"({"groq_api_key":"   "})").has_value());
  // The list keeps both calls in order: the key without its blanks, then no key, because three
  // blanks trim to nothing.
  EXPECT_EQ(meetings->groq_keys(), (std::vector<std::optional<std::string>>{"gsk-live", std::nullopt}));
  // One menu for each of the two changes. The log is not cleared in this test, so the count also
  // shows that setting up the tray adds no such entry.
  EXPECT_EQ(tray_menu_sets(), 2u);
}

TEST_F(PreferencesCommandTest, TheLocalCopiesFollowTheAnswerNotTheUpdateWhateverItsStatus) {
  start_backend();
  // The backend had its own say: other values than the update's, under an error status.
  fake->script_answer(
      "PATCH /v1/preferences", 500,
      R"({"user_id":"u1","selected_model":"m","tone_preset":"neutral","custom_prompt":null,"language":"ta",)"
      R"("output_language":"tamil","auto_paste":false,"edit_capture":false,"polish_text_hotkey":"alt",)"
      R"("record_hotkey":"left_control","groq_api_key":"gsk-from-backend","llm_provider":"groq"})");
  // Each value sent differs from the one in the scripted answer, so every check below can tell
  // which of the two was used.
  auto result = patch(R"({"language":"hi","record_hotkey":"left_shift","groq_api_key":"gsk-sent"})");
  // Status 500 does not make the call fail: a body that reads as preferences is taken as the new
  // state.
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->language, "ta");
  EXPECT_EQ(patch_bodies(),
            std::vector<std::string>{R"({"language":"hi","record_hotkey":"left_shift","groq_api_key":"gsk-sent"})"});

  // This is the code for left_control, from the answer; left_shift, which was sent, would have
  // given 0xA0.
  EXPECT_EQ(process_record_key(), (RecordKey{RecordKeyKind::Modifier, 0xA2}));
  EXPECT_EQ(*tray_cache->values.lock(), (shell::TrayCacheValues{"tamil", "left_control", std::nullopt}));
  EXPECT_EQ(*hot_path->language.read(), "ta");
  // Exactly one call, with the backend's key. The key that was sent must not reach the slot, not
  // even for a moment before the answer's.
  EXPECT_EQ(meetings->groq_keys(), (std::vector<std::optional<std::string>>{"gsk-from-backend"}));
  EXPECT_TRUE(logger.sink().contains(Level::Info, R"([patch_prefs] backend returned: llm_provider="groq")"));
}

TEST_F(PreferencesCommandTest, KeysAreMaskedInBothLogLinesButReachTheFrontEnd) {
  start_backend();
  auto result = patch(R"({"gemini_api_key":"AIza-very-secret","llm_provider":"gemini"})");
  ASSERT_TRUE(result.has_value()) << result.error();
  // The masking concerns the log alone; the caller still receives the key in full.
  EXPECT_EQ(result->gemini_api_key, "AIza-very-secret");

  const std::vector<std::string> lines = patch_log_lines();
  // A successful change writes four lines in a fixed order: the summary of the update, the
  // request, the answer and the provider returned. The indexes below depend on it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], R"([patch_prefs] update llm_provider="gemini" selected_model=absent tone_preset=absent)");
  EXPECT_TRUE(lines[1].starts_with("[patch_prefs] → PATCH " + fake->base_url() + "/v1/preferences  body=")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("[patch_prefs] ← 200 OK  body=")) << lines[2];
  EXPECT_EQ(lines[3], R"([patch_prefs] backend returned: llm_provider="gemini")");
  // These are the two lines that carry a body, request and answer. The search is for the tail of
  // the key, so a mask that hid only its beginning would be caught as well.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_NE(lines[i].find(R"("gemini_api_key":"<redacted>")"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("very-secret"), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[2].find(R"("groq_api_key":null)"), std::string::npos) << "a null key stays null: " << lines[2];
  // This covers the whole log, including lines that other code wrote without the command's prefix.
  for (const auto& line : logger.sink().lines()) EXPECT_EQ(line.find("very-secret"), std::string::npos) << line;
}

TEST_F(PreferencesCommandTest, AnErrorBodyIsRejectedAfterTheWarningAndChangesNothing) {
  start_backend();
  // The letters fill bytes 0 to 198 and the two bytes of the next character are 199 and 200. A cut
  // at 200 bytes would keep half a character, so the quoted text must stop after 199 bytes.
  const std::string long_text = std::string(199, 'a') + "\xC3\xA9" + std::string(40, 'z');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string raw;  // what follows " — raw: "
  };
  // The JSON error is quoted in compact form, without the blanks it arrived with. The empty body
  // fails under status 200, which shows that the body decides and not the status.
  const Case cases[] = {
      {"a small JSON error", 500, R"({ "error": "database down" })", R"({"error":"database down"})"},
      {"a character across byte 200 is left out", 502, long_text, std::string(199, 'a')},
      {"an empty body", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->script_answer("PATCH /v1/preferences", c.status, c.body, "text/plain");
    logger.sink().clear();
    fx.shell->clear_log();
    auto result = patch(R"({"groq_api_key":"gsk-1","language":"hi"})");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("parse prefs failed: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(" — raw: " + c.raw)) << result.error();
    // The log and the caller get the same text, so a message shown to the user can be found again
    // in the log.
    EXPECT_TRUE(logger.sink().contains(Level::Warn, "[patch_prefs] backend error: " + result.error()));
    EXPECT_FALSE(logger.sink().contains(Level::Info, "backend returned"));

    // The copies are made stale once, by the constructor. No row may change them, so they must
    // still be stale after each one without being set again.
    EXPECT_EQ(process_record_key(), kRightOption);
    EXPECT_EQ(tray_cache->values.lock()->output_language, "stale");
    EXPECT_EQ(tray_menu_sets(), 0u);
    EXPECT_EQ(*hot_path->language.read(), "stale");
    EXPECT_TRUE(meetings->groq_keys().empty());
  }
}

TEST_F(PreferencesCommandTest, WithoutABackendNothingIsSentAndOnlyTheFirstLineIsWritten) {
  auto result = patch(R"({"llm_provider":"groq"})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "backend not started");
  // The summary is written before the backend is looked up, so it appears even when there is
  // nobody to send to. The request line needs an address and is missing.
  EXPECT_EQ(
      patch_log_lines(),
      std::vector<std::string>{R"([patch_prefs] update llm_provider="groq" selected_model=absent tone_preset=absent)"});
  EXPECT_EQ(get_preferences(fx.app).error(), "backend not started");

  poison_backend_state();
  // Unlike a backend that was not started, a poisoned lock has its own message here.
  EXPECT_EQ(patch(R"({})").error(), "lock failed");
  EXPECT_EQ(get_preferences(fx.app).error(), "lock failed");
  EXPECT_EQ(*hot_path->language.read(), "stale");
}

TEST_F(PreferencesCommandTest, APoisonedTrayCacheIsSkippedAndTheRestStillApplies) {
  start_backend();
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the lock.
    // Catching it here lets the test go on with the damaged cache.
    auto guard = tray_cache->values.lock();
    throw std::runtime_error("boom while holding the tray copies");
  } catch (const std::runtime_error&) {
  }
  auto result = patch(R"({"language":"hi"})");
  ASSERT_TRUE(result.has_value()) << result.error();
  // The values can still be read through the poisoned lock, which is how the test sees that the
  // command left them alone.
  EXPECT_EQ(tray_cache->values.lock()->output_language, "stale");
  EXPECT_EQ(*hot_path->language.read(), "hi");
  // The menu is set even though the tray's copies were skipped, so the one step does not depend on
  // the other.
  EXPECT_EQ(tray_menu_sets(), 1u);
}

}  // namespace
}  // namespace hesk::account
