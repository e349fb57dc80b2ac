// The tray: its menu per dictation state, its set-up with the built-in icon and the fallback
// menu, the clicks, and the refresh that also keeps the status bar in line.

#include "desktop/shell/tray/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/shell/tests/shell_state_fixture.h"
#include "desktop/shell/tray/tray_icon.h"
#include "support/base/spawn_thread.h"
#include "support/log/level.h"

namespace hesk::shell {
namespace {

using namespace std::chrono_literals;
using platform::MenuEntry;
using support::log::Level;
using testing::kRealBound;
using testing::ShellStateTest;

// The helpers read back what the fake shell recorded. tray_menu() and tray_title() dereference the
// tray state unchecked, so set_up_tray() must have succeeded before either is called.
class TrayTest : public ShellStateTest {
 protected:
  // An ASSERT inside a helper returns from the helper alone, so the test body would still go on
  // after a failed set-up.
  void set_up_tray() { ASSERT_TRUE(setup_tray(fx.app, shared).has_value()); }
  platform::Menu tray_menu() { return fx.shell->tray_state(kTrayId)->menu; }
  std::string tray_title() { return fx.shell->tray_state(kTrayId)->title; }
  // The ASSERT checks that the shell took the click. What the handler did with the id is left to
  // each test.
  void click(std::string id) { ASSERT_TRUE(fx.shell->click_tray_item(kTrayId, std::move(id))); }
  // "id|text|enabled" per entry, "-" for a separator.
  static std::vector<std::string> lines(const platform::Menu& menu) {
    std::vector<std::string> out;
    for (const MenuEntry& e : menu.entries) {
      out.push_back(e.kind == MenuEntry::Kind::separator ? "-"
                                                         : e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off"));
    }
    return out;
  }
};

TEST_F(TrayTest, TheMenuFollowsTheStateLabel) {
  // Ten entries, seven items and three separators, compared in order, so a moved separator fails
  // as surely as a changed id or text.
  EXPECT_EQ(lines(build_tray_menu("idle")),
            (std::vector<std::string>{
                "tray_toggle|Start recording|on", "-", "tray_polish_message_polish|Polish My Message|on",
                "tray_polish_professional|English|on", "tray_polish_hinglish|Hinglish|on", "-", "show|Open Tolvane|on",
                "settings|Settings\u2026|on", "-", "quit|Quit Tolvane|on"}));
  struct Case {
    const char* label;
    const char* toggle;
  };
  const Case cases[] = {{"recording", "tray_toggle|Stop recording|on"},
                        {"processing", "tray_toggle|Start recording|off"},
                        {"placement", "tray_toggle|Start recording|on"}};
  // The idle menu, checked in full above, serves as the reference. Each other label may change
  // entry 0 and nothing after it.
  const std::vector<std::string> idle = lines(build_tray_menu("idle"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto menu = lines(build_tray_menu(c.label));
    // ASSERT rather than EXPECT, because menu[0] and begin() + 1 below would be invalid on an
    // empty menu.
    ASSERT_EQ(menu.size(), 10u);
    EXPECT_EQ(menu[0], c.toggle);
    EXPECT_EQ(std::vector<std::string>(menu.begin() + 1, menu.end()),
              std::vector<std::string>(idle.begin() + 1, idle.end()));
  }
}

TEST_F(TrayTest, SetUpBuildsTheTrayWithTheIconAndTheMenuOfTheCurrentPhase) {
  // The phase is set before the set-up, because the first menu is built from the phase found at
  // that moment and no refresh follows here.
  set_phase(AppPhase::recording);
  set_up_tray();
  auto tray = fx.shell->tray_state(kTrayId);
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->tooltip, "Tolvane — Glossmere Studio");
  EXPECT_EQ(tray->title, "");
  ASSERT_TRUE(tray->icon.has_value());
  EXPECT_EQ(tray->icon->width, 32u);
  EXPECT_EQ(tray->icon->height, 32u);
  EXPECT_EQ(tray->menu, build_tray_menu("recording"));
}

TEST_F(TrayTest, APoisonedDictationStateGivesTheFallbackMenu) {
  // The state is poisoned before the set-up, which still succeeds. The fallback leaves out the
  // toggle and the polish items and keeps show and quit.
  poison_shared_app();
  set_up_tray();
  EXPECT_EQ(lines(tray_menu()), (std::vector<std::string>{"show|Open Tolvane|on", "-", "quit|Quit Tolvane|on"}));
}

TEST_F(TrayTest, ATrayTheShellRefusesFailsTheSetUp) {
  // The failure is planted before the set-up and its text must come back unchanged as the error.
  fx.shell->fail("tray hesk", "build", "no notification area");
  auto built = setup_tray(fx.app, shared);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "no notification area");
}

TEST_F(TrayTest, TheBuiltInIconDecodesAndGarbageDoesNot) {
  auto icon = decode_tray_icon();
  ASSERT_TRUE(icon.has_value()) << icon.error();
  // Four bytes per pixel, alpha last: 32 * 32 * 4 = 4096. The ASSERT guards the two indexed reads
  // below, the further of which is at (16 * 32 + 16) * 4 + 3 = 2115.
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba[3], 0u);                         // a transparent corner
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255u);  // an opaque middle
  // The bytes begin like a PNG signature and then break off, so a look at the first four bytes
  // alone would not be enough to refuse them.
  const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(decode_png_icon(garbage).has_value());
}

TEST_F(TrayTest, TheToggleStartsOrFinishesByPhase) {
  set_up_tray();
  struct Case {
    AppPhase phase;
    std::vector<std::string> calls;
  };
  // The recorded calls add up over the rows. Idle adds a start, recording adds a finish, and
  // processing expects the same two calls again, which shows that its click added nothing.
  const Case cases[] = {{AppPhase::idle, {"start cycle_gap=true"}},
                        {AppPhase::recording, {"start cycle_gap=true", "finish"}},
                        {AppPhase::processing, {"start cycle_gap=true", "finish"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(phase_label(c.phase)));
    set_phase(c.phase);
    click("tray_toggle");
    EXPECT_EQ(dictation->calls(), c.calls);
  }
  // Idle would normally start a take, but with the state poisoned the click adds no call and the
  // count stays at two.
  poison_shared_app();
  set_phase(AppPhase::idle);
  click("tray_toggle");
  EXPECT_EQ(dictation->calls().size(), 2u);
}

TEST_F(TrayTest, SettingsShowsTheMainWindowAndAsksForTheSettingsView) {
  // The window starts hidden and minimised, so the click has to undo both before the checks below
  // can hold.
  auto main = fx.shell->build_window(platform::WindowBuilder("main", "index.html").visible(false));
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE((*main)->minimise().has_value());
  set_up_tray();
  click("settings");
  auto state = fx.shell->window_state("main");
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->minimised);
  EXPECT_TRUE(state->focused);
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "nav-settings");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_FALSE(events[0].target.has_value());
}

TEST_F(TrayTest, QuitExitsWithZero) {
  set_up_tray();
  click("quit");
  EXPECT_TRUE(fx.shell->exited());
  EXPECT_EQ(fx.shell->exit_code(), 0);
}

TEST_F(TrayTest, UnknownAndWrongCaseIdsOnlyWarn) {
  set_up_tray();
  // Ids must match exactly: wrong case, a cut prefix and the empty id all end in the warning. The
  // checks after the loop show that none of them had another effect.
  for (const char* id : {"Quit", "tray_polis", "SHOW", "tray_lang_english", "tray_smart_repair", ""}) {
    SCOPED_TRACE(id);
    click(id);
    EXPECT_TRUE(logger.sink().contains(Level::Warn, std::string("[tray] unhandled menu id=") + id));
  }
  EXPECT_FALSE(fx.shell->exited());
  EXPECT_TRUE(dictation->calls().empty());
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(TrayTest, APanicInAClickIsCaughtUnderTheTrayLabel) {
  set_up_tray();
  // The panic is raised inside the start call, so it unwinds through the menu handler and must be
  // stopped at the guard around the callback.
  dictation->on_start = [](SharedApp&) { support::panic("pipeline fell over"); };
  click("tray_toggle");
  EXPECT_TRUE(logger.sink().contains(
      Level::Error, "[guard] recovered from panic in main-thread callback: tray.menu_event — app kept alive"));
}

TEST_F(TrayTest, TheRecordingTitleShowsOnlyWhileRecording) {
  set_up_tray();
  // Recording comes first and again after idle, so the title has to be cleared as well as set, and
  // then set once more.
  for (const char* label : {"recording", "processing", "idle", "recording", "placement"}) {
    SCOPED_TRACE(label);
    // Run on the event loop the refresh applies at once. From another thread it would be posted
    // and waited for, as the last test shows.
    on_event_loop([&] { refresh_tray(fx.app, label); });
    EXPECT_EQ(tray_title(), std::string(label) == "recording" ? " \u25CF REC" : "");
    EXPECT_EQ(tray_menu(), build_tray_menu(label));
  }
  // Size in bytes: a space, three UTF-8 bytes for the circle, a space and REC make 1 + 3 + 1 + 3 =
  // 8.
  EXPECT_EQ(std::string(kRecordingTrayTitle).size(), 8u);
}

TEST_F(TrayTest, RefreshingWithoutATrayStillSyncsTheStatusBar) {
  // No tray is set up here, so the visible pill can come only from the status bar part of the
  // refresh.
  set_phase(AppPhase::recording);
  refresh_tray(fx.app, "recording");
  auto pill = fx.shell->window_state(kStatusBarLabel);
  ASSERT_TRUE(pill.has_value());
  EXPECT_TRUE(pill->visible);
}

TEST_F(TrayTest, ARefreshOffTheEventLoopWaitsForItOnlyForABoundedTime) {
  // No pill, so the only waiter on the clock is the refreshing thread.
  set_status_bar_suppressed(true);
  set_up_tray();
  // The loop runs the post: the caller returns once it applied, without a warning.
  auto served = support::spawn_thread("refresh", [this] { refresh_tray(fx.app, "recording"); });
  // Wait until the post is queued. Running the queue earlier could find it empty, and the
  // refreshing thread would then wait for nobody.
  ASSERT_TRUE(fx.shell->fake_main_thread().wait_for_pending(1, kRealBound));
  EXPECT_EQ(fx.shell->fake_main_thread().run_pending(), 1u);
  ASSERT_TRUE(served.join().has_value());
  EXPECT_EQ(tray_title(), " \u25CF REC");

  // The loop is busy: the caller gives up after the bound and the change lands later.
  auto stalled = support::spawn_thread("refresh", [this] { refresh_tray(fx.app, "processing"); });
  // The caller must be waiting before the clock moves, otherwise its deadline would be counted
  // from the later time and the two steps would not reach it.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kRealBound));
  // One millisecond short of the bound, 1999 of 2000 ms, the post is still queued. The last
  // millisecond then releases the caller.
  fx.clock->advance(kTrayApplyWait - 1ms);
  EXPECT_EQ(fx.shell->fake_main_thread().pending(), 1u);
  fx.clock->advance(1ms);
  ASSERT_TRUE(stalled.join().has_value());
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[tray] tray update not applied within 2000ms"));
  // The old title still stands after the caller gave up. Giving up does not withdraw the post, so
  // running the queue afterwards applies the processing state.
  EXPECT_EQ(tray_title(), " \u25CF REC");
  fx.shell->fake_main_thread().run_pending();
  EXPECT_EQ(tray_title(), "");
  EXPECT_EQ(tray_menu(), build_tray_menu("processing"));
}

}  // namespace
}  // namespace hesk::shell
