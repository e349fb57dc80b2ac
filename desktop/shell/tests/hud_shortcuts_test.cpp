// The HUD shortcuts on the recording shell: placement mode entered and finished, the position
// reset, the message polish switch in the preferences file and the retry from saved audio.

#include "desktop/shell/hotkeys/hud_shortcuts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/prefs/prefs_file.h"
#include "desktop/shell/hotkeys/paste_hotkeys.h"
#include "desktop/shell/status_bar/placement_mode.h"
#include "desktop/shell/status_bar/status_bar_position.h"
#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::shell {
namespace {

using hotkey::HudShortcut;
using platform::PhysicalPosition;
using support::json::Value;
using support::log::Level;

class HudShortcutTest : public testing::ShellStateTest {
 protected:
  HudShortcutTest() {
    fx.states->manage(placement);
    // One 1920x1080 screen at scale 1 with its origin at 0,0. The pill positions expected below
    // are worked out from these numbers.
    fx.shell->set_monitors({{"screen", {0, 0}, {1920, 1080}, 1.0}});
  }

  void press(HudShortcut action) { run_hud_shortcut(fx.app, action); }
  // A pill window that does not exist counts as not visible.
  bool pill_visible() {
    auto pill = fx.shell->window_state(kStatusBarLabel);
    return pill && pill->visible;
  }
  // The window must exist here, since its state is read without a check.
  PhysicalPosition pill_position() { return fx.shell->window_state(kStatusBarLabel)->position; }
  // Gathers the payloads of one event in the order they were emitted, from the start of the test.
  std::vector<support::json::Value> payloads_of(std::string_view name) {
    std::vector<Value> out;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  Value placement_message(std::string_view text) { return Value(support::json::Object{{"message", text}}); }
  // Loads the preferences from disk on each call, so it sees what was saved and not a value kept
  // in memory.
  bool polish_mode_saved() { return core::load_prefs(*folders).message_polish_mode; }

  std::shared_ptr<StatusBarPlacementActive> placement = std::make_shared<StatusBarPlacementActive>();
};

TEST_F(HudShortcutTest, PlacementTwiceEntersThenFinishesAndHidesOnlyWhenIdle) {
  struct Case {
    const char* name;
    AppPhase phase;
    bool stays_up;
  };
  const Case cases[] = {{"idle", AppPhase::idle, false}, {"while recording", AppPhase::recording, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a pill, so the first press has to create it.
    fx.shell->remove_window(kStatusBarLabel);
    // The emitted events are not cleared between the cases, so the count is compared with where
    // this case began.
    const std::size_t events_before = fx.shell->emitted().size();
    set_phase(AppPhase::idle);

    press(HudShortcut::PlacementMode);
    EXPECT_TRUE(placement->value.load());
    EXPECT_TRUE(pill_visible()) << "the pill is created and shown";
    // The pill is centred: 810 is 1920 / 2 = 960 less 150, half of a width of 300.
    EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874}));
    EXPECT_EQ(payloads_of("status-bar-placement-mode").back(), placement_message("Drag Tolvane"));
    EXPECT_TRUE(payloads_of("status-bar-resync").empty()) << "placement is no state the page resyncs to";

    // The case's phase is set between the two presses, so it is the phase at the finish that
    // decides whether the pill stays.
    set_phase(c.phase);
    press(HudShortcut::PlacementMode);
    EXPECT_FALSE(placement->value.load());
    EXPECT_EQ(emitted_names().back(), "status-bar-placement-finish");
    EXPECT_EQ(fx.shell->emitted().back().payload, Value(support::json::Object{}));
    // One event for entering and one for finishing, and nothing else in between.
    EXPECT_EQ(fx.shell->emitted().size(), events_before + 2);
    EXPECT_EQ(pill_visible(), c.stays_up);
  }
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[status-bar] Shift+Ctrl+/ — enter placement mode"));
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[status-bar] Shift+Ctrl+/ — finish placement mode"));
}

TEST_F(HudShortcutTest, ResetForgetsTheSavedPlaceAndStartsPlacementCentered) {
  // The saved place is the middle of the pill's lower edge, not its top left corner.
  temp.write("data/Glossmere/status_bar_position.json", R"({"center_x": 300, "bottom_y": 400})");
  // The reset waits for the event loop; meanwhile the pill shows where the file still says.
  press(HudShortcut::ResetPosition);
  // The reset is still queued at this point, so the saved file has not been removed yet.
  EXPECT_EQ(fx.shell->fake_main_thread().pending_labels(), std::vector<std::string>{"status_bar.reset_position"});
  EXPECT_TRUE(pill_visible());
  // From the saved centre 300 less half the width, 150, comes x = 150; from the bottom 400 less a
  // height of 142 comes y = 258.
  EXPECT_EQ(pill_position(), (PhysicalPosition{150, 258}));
  EXPECT_TRUE(placement->value.load());
  EXPECT_EQ(payloads_of("status-bar-placement-mode"), std::vector<Value>{placement_message("Centered")});

  // Runs the queued reset, which deletes the saved file and moves the pill that is already
  // showing.
  fx.shell->fake_main_thread().run_pending();
  EXPECT_FALSE(std::filesystem::exists(status_bar_position_path(*folders)));
  // Back at the default place: x is 960 - 150 = 810, and y is 874, which puts the lower edge at
  // 874 + 142 = 1016, 64 above the bottom of the screen.
  EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874}));
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[hotkey] Shift+Ctrl+. → reset status bar position"));

  press(HudShortcut::PlacementMode);
  EXPECT_FALSE(placement->value.load());
  EXPECT_EQ(emitted_names().back(), "status-bar-placement-finish");
  // The phase was left idle, so finishing hides the pill.
  EXPECT_FALSE(pill_visible());
}

TEST_F(HudShortcutTest, AResetTheLoopRefusesStillStartsPlacement) {
  // From here the event loop takes no more tasks, so scheduling the reset fails at once.
  fx.shell->fake_main_thread().stop_accepting();
  press(HudShortcut::ResetPosition);
  EXPECT_TRUE(
      logger.sink().contains(Level::Warn, "[status-bar] reset shortcut failed: schedule reset position failed"));
  // The failure is logged as a warning and does not stop the shortcut: placement mode is entered
  // and the pill shown as usual.
  EXPECT_TRUE(placement->value.load());
  EXPECT_TRUE(pill_visible());
}

TEST_F(HudShortcutTest, PlacementLeftWithEscapeIsFinishedByTheNextPress) {
  press(HudShortcut::PlacementMode);
  // The page's Escape: it saves, dismisses the pill and leaves the flag alone.
  ASSERT_TRUE(hide_status_bar(fx.app, "test").has_value());
  // The flag, and not the pill's visibility, decides what the next press does. With the flag still
  // set, that press finishes placement although no pill is on screen.
  ASSERT_TRUE(placement->value.load());

  press(HudShortcut::PlacementMode);
  // The single payload is the one from the first press.
  EXPECT_EQ(payloads_of("status-bar-placement-mode").size(), 1u) << "not entered again";
  EXPECT_EQ(emitted_names().back(), "status-bar-placement-finish");
  EXPECT_FALSE(placement->value.load());
  EXPECT_FALSE(pill_visible());
}

TEST_F(HudShortcutTest, PolishModeFlipsInThePreferencesAndTellsThePill) {
  // The window is made beforehand because the toggle shows an existing pill but does not create
  // one.
  create_status_bar_window(fx.app);
  press(HudShortcut::ToggleMessagePolishMode);
  // No preferences were saved before, and the mode is off by default, so the first press turns it
  // on and the second turns it off.
  EXPECT_TRUE(polish_mode_saved());
  EXPECT_TRUE(pill_visible()) << "presented for the notice";
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[message_polish] mode toggled on"));

  press(HudShortcut::ToggleMessagePolishMode);
  EXPECT_FALSE(polish_mode_saved());
  EXPECT_TRUE(logger.sink().contains(Level::Info, "[message_polish] mode toggled off"));
  // The whole list is compared, so the order and the number of notices count as well as their
  // contents.
  EXPECT_EQ(payloads_of("message-polish-mode"),
            (std::vector<Value>{Value(support::json::Object{{"enabled", true}, {"message", "Polish mode on"}}),
                                Value(support::json::Object{{"enabled", false}, {"message", "Polish mode off"}})}));
  EXPECT_TRUE(payloads_of("voice-error").empty());
}

TEST_F(HudShortcutTest, AnUnsavablePolishModeIsAVoiceErrorAndNoChange) {
  create_status_bar_window(fx.app);
  // A folder where the new file's text would go.
  std::filesystem::create_directories(core::prefs_path(*folders).string() + ".tmp");
  press(HudShortcut::ToggleMessagePolishMode);
  // Nothing was saved, so loading gives the default, which is off.
  EXPECT_FALSE(polish_mode_saved());
  EXPECT_TRUE(payloads_of("message-polish-mode").empty());
  // The error belongs to no recording, hence the null audio_id.
  EXPECT_EQ(payloads_of("voice-error"), std::vector<Value>{Value(support::json::Object{
                                            {"audio_id", nullptr}, {"message", kPolishModeSaveFailedMessage}})});
  // The end of the line names the step that failed, writing the temporary file, which the folder
  // of the same name blocks.
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[message_polish] failed to persist mode toggle: write prefs tmp"));
}

TEST_F(HudShortcutTest, PolishModeWithoutAPillWindowStillFlipsAndEmits) {
  press(HudShortcut::ToggleMessagePolishMode);
  EXPECT_TRUE(polish_mode_saved());
  EXPECT_EQ(payloads_of("message-polish-mode").size(), 1u);
  EXPECT_TRUE(payloads_of("voice-error").empty()) << "the missing pill is not the user's business";
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel)) << "presenting never creates the pill";
}

TEST_F(HudShortcutTest, RetryStartsTheRetryOfTheLatestFailedRunFromItsOwnThread) {
  // Calls the entry point that hands back a thread, unlike press(), which runs the action
  // directly. The join proves that the thread ended without an error.
  auto thread = on_hud_shortcut(fx.app, HudShortcut::RetryLastFromAudio);
  ASSERT_TRUE(thread.join().has_value());
  // Waits for the recorded call before comparing, so the check does not depend on how soon after
  // the join it arrives.
  ASSERT_TRUE(dictation->wait_for_calls(1));
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"retry_latest_failed"});
  EXPECT_TRUE(logger.sink().contains(Level::Info,
                                     "[hotkey] ⌃⌥R / Ctrl+Left-Alt+R → full retry of last dictation from saved audio"));
}

}  // namespace
}  // namespace hesk::shell
