// The one-time refresh from the backend preferences, against a stand-in backend on the loopback
// interface, and the hot path's non-waiting read of the language.

#include "desktop/shell/state/hot_path_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/tests/shell_state_fixture.h"
#include "desktop/shell/tray/tray_menu.h"
#include "hotkey/hotkey.h"
#include "testing/http_server/loopback_server.h"
#include "testing/http_server/reply.h"

namespace hesk::shell {
namespace {

using testing::ShellStateTest;

// The two language fields differ on purpose: "language" is "hi" and feeds the hot path, while
// "output_language" is "english" and feeds the tray, so a mix-up between them fails a test. The
// text "right_ctrl" occurs once, which the record key test relies on when it swaps it.
constexpr std::string_view kPreferences =
    R"({"user_id":"u1","selected_model":"gemma","tone_preset":"casual","custom_prompt":"be brief",)"
    R"("language":"hi","output_language":"english","auto_paste":true,"edit_capture":false,)"
    R"("polish_text_hotkey":"alt","record_hotkey":"right_ctrl","groq_api_key":"gsk-123"})";

class HotPathCacheTest : public ShellStateTest {
 protected:
  // Both caches are registered before the tray is set up. The language then starts as "stale", so
  // a refresh that leaves it untouched can be told from one that stores an empty or a new value.
  HotPathCacheTest() {
    fx.states->manage(cache);
    fx.states->manage(tray_cache);
    EXPECT_TRUE(setup_tray(fx.app, shared).has_value());
    *cache->language.write() = "stale";
  }
  void refresh() {
    // On the event loop, as if the loop ran the task, so the tray applies at once.
    on_event_loop([&] { refresh_hot_path_cache(fx.app, {server.url(), "s3cret"}); });
  }
  // The string is copied while the temporary read guard is still held, and the guard is gone when
  // the call returns, so a later write in the same test is not blocked.
  std::string cached() { return *cache->language.read(); }

  test_http::LoopbackServer server;
  std::shared_ptr<HotPathCache> cache = std::make_shared<HotPathCache>();
  std::shared_ptr<TrayCache> tray_cache = std::make_shared<TrayCache>();
};

TEST_F(HotPathCacheTest, FetchedPreferencesReachTheTrayTheCacheAndTheMeetingKey) {
  server.reply("GET", "/v1/preferences", test_http::Reply::json(std::string(kPreferences)));
  // Set before the refresh, because the rebuilt tray takes its title and menu from the current
  // phase.
  set_phase(AppPhase::recording);
  refresh();

  // An assertion that stops the test, since the next line indexes the first request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer s3cret");
  // The values are the output language, the record key and the custom prompt, in that order.
  EXPECT_EQ(*tray_cache->values.lock(), (TrayCacheValues{"english", "right_ctrl", "be brief"}));
  auto tray = fx.shell->tray_state(kTrayId);
  EXPECT_EQ(tray->title, " \u25CF REC");
  EXPECT_EQ(tray->menu, build_tray_menu("recording"));
  EXPECT_EQ(cached(), "hi");
  EXPECT_EQ(hot_path_language(fx.app), "hi");
  EXPECT_EQ(meetings->groq_keys(), (std::vector<std::optional<std::string>>{"gsk-123"}));
}

TEST_F(HotPathCacheTest, AFailedFetchEmptiesTheLanguageAndClearsTheMeetingKeyOnly) {
  struct Case {
    const char* name;
    test_http::Reply reply;
  };
  // The first body is well-formed JSON with the other fields absent, the second is not JSON and
  // carries status 500. Both have to end in the same state.
  const Case cases[] = {{"not a preferences record", test_http::Reply::json(R"({"user_id":"u1"})")},
                        {"server error page", test_http::Reply::text("oops", 500)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *cache->language.write() = "stale";
    server.reply("GET", "/v1/preferences", c.reply);
    // Drops the tray lines logged by the setup and by the earlier case, so anything found below
    // comes from this refresh.
    fx.shell->clear_log();
    refresh();
    EXPECT_EQ(cached(), "");
    // The cache holds an empty string, which the hot path reports as no language at all.
    EXPECT_EQ(hot_path_language(fx.app), std::nullopt);
    EXPECT_EQ(*tray_cache->values.lock(), TrayCacheValues{});
    EXPECT_TRUE(fx.shell->log_of("tray hesk").empty());
  }
  // The keys pile up over the loop, so two failed fetches leave two empty entries.
  EXPECT_EQ(meetings->groq_keys(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(HotPathCacheTest, APoisonedDictationStateSkipsOnlyTheTrayRefresh) {
  server.reply("GET", "/v1/preferences", test_http::Reply::json(std::string(kPreferences)));
  poison_shared_app();
  fx.shell->clear_log();
  refresh();
  EXPECT_TRUE(fx.shell->log_of("tray hesk").empty());
  EXPECT_EQ(cached(), "hi");
  // The tray's values are stored even though the tray itself was not redrawn.
  EXPECT_EQ(tray_cache->values.lock()->record_hotkey, "right_ctrl");
}

TEST_F(HotPathCacheTest, TheRecordKeyPreferenceReachesTheHookAndAFailedFetchLeavesIt) {
  using hotkey::RecordKey;
  using hotkey::RecordKeyKind;
  auto preferences_with_key = [](std::string_view key) {
    std::string text(kPreferences);
    // The 10 is the length of "right_ctrl", so the quotes around it stay: "right_ctrl" becomes
    // "left_shift" and the record is still valid JSON.
    text.replace(text.find("right_ctrl"), 10, key);
    return text;
  };
  struct Case {
    const char* name;
    test_http::Reply reply;
    RecordKey expected;
  };
  // The order of the rows matters. The failed fetch expects the key set by the row before it, and
  // the last row, which sends "right_ctrl" unchanged, follows Right Option so that the fall back
  // to Caps Lock is a visible change.
  const Case cases[] = {
      {"a modifier name", test_http::Reply::json(preferences_with_key("left_shift")), {RecordKeyKind::Modifier, 0xA0}},
      {"a failed fetch keeps the key", test_http::Reply::text("oops", 500), {RecordKeyKind::Modifier, 0xA0}},
      {"right option", test_http::Reply::json(preferences_with_key("right_option")), {RecordKeyKind::RightOption, 0}},
      {"an unknown name is Caps Lock", test_http::Reply::json(std::string(kPreferences)), {RecordKeyKind::CapsLock, 0}},
  };
  for (const Case& c : cases) {
    server.reply("GET", "/v1/preferences", c.reply);
    refresh();
    EXPECT_EQ(hotkey::process_keyboard_hook().record_key(), c.expected) << c.name;
  }
}

TEST_F(HotPathCacheTest, TheHotPathNeverWaitsForAWriter) {
  *cache->language.write() = "hi";
  EXPECT_EQ(hot_path_language(fx.app), "hi");
  {
    // The write guard is held on this same thread, so a read that waited for it would hang the
    // test. The answer is no language although "hi" is still stored.
    auto writer = cache->language.write();
    EXPECT_EQ(hot_path_language(fx.app), std::nullopt);
  }
  *cache->language.write() = "";
  // An empty language gives the same answer as a busy lock, so a caller cannot tell the two apart.
  EXPECT_EQ(hot_path_language(fx.app), std::nullopt);
}

}  // namespace
}  // namespace hesk::shell
