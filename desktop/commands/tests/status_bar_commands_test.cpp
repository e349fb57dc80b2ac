// The status-bar and meeting-pill commands through the dispatcher, on the recording shell: run on
// the event loop as the program runs them, and from another thread where the geometry work is
// posted instead.

#include "desktop/commands/dictation/status_bar_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/status_bar/meeting_pill.h"
#include "desktop/shell/status_bar/status_bar_position.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using shell::kStatusBarLabel;
using support::json::Object;
using support::json::Value;
using support::log::Level;

class StatusBarCommandsTest : public shell::testing::ShellStateTest {
 protected:
  // The dispatcher member has its value before this body runs, so the commands can be bound to it
  // here. One 1920 by 1080 screen at scale 1.0 makes logical and physical pixels equal, which the
  // expected positions below rely on unless a test sets other monitors.
  StatusBarCommandsTest() {
    bind_status_bar_commands(*dispatcher);
    fx.shell->set_command_handler(command_handler(dispatcher));
    fx.shell->set_monitors({{"screen", {0, 0}, {1920, 1080}, 1.0}});
  }
  ~StatusBarCommandsTest() override { fx.shell->set_command_handler({}); }

  // From a thread other than the event loop's.
  std::optional<CommandAnswer> call_off_loop(std::string_view name, Value payload = Object{}) {
    return fx.shell->invoke("status-bar", name, std::move(payload))->answer();
  }
  // As the program runs commands: on the event-loop thread.
  std::optional<CommandAnswer> call(std::string_view name, Value payload = Object{}) {
    std::optional<CommandAnswer> answer;
    // answer is captured by reference and returned on the next line, so on_event_loop must have
    // run the call before it comes back.
    on_event_loop([&] { answer = call_off_loop(name, std::move(payload)); });
    return answer;
  }

  // The pill as the window system reports it.
  void pill_at(PhysicalPosition at, PhysicalSize size) {
    // Builds the window if there is none and otherwise just places it, so a table can call this
    // for each row. A failed ASSERT leaves this helper but not the test that called it.
    if (!fx.shell->window_state(kStatusBarLabel)) {
      ASSERT_TRUE(fx.shell->build_window(shell::status_bar_window_builder("index.html")).has_value());
    }
    fx.shell->place_window(kStatusBarLabel, at, size);
  }
  void show_pill() { ASSERT_TRUE(fx.shell->window(kStatusBarLabel)->show().has_value()); }
  bool pill_visible() { return fx.shell->window_state(kStatusBarLabel)->visible; }
  PhysicalPosition pill_position() { return fx.shell->window_state(kStatusBarLabel)->position; }

  std::filesystem::path position_file() { return shell::status_bar_position_path(*folders); }
  void save_position_file(std::string_view text) { temp.write("data/Glossmere/status_bar_position.json", text); }
  std::optional<std::string> read_position_file() {
    std::ifstream in(position_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(fx.app);
};

TEST_F(StatusBarCommandsTest, PresentShowsTheExistingPillAndNamesItsReason) {
  // No pill yet, so the command refuses. The request is logged even so, with notification as the
  // reason when none is given.
  EXPECT_EQ(call("present_status_bar"), rejection("status-bar window not available"));
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] present requested reason=notification"));

  save_position_file(R"({"center_x": 500, "bottom_y": 600})");
  pill_at({0, 0}, {300, 142});
  EXPECT_EQ(call("present_status_bar", Object{{"reason", "vocab-learned"}}), reply());
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] present requested reason=vocab-learned"));
  EXPECT_TRUE(pill_visible());
  // Centre 500 less half of 300 is 350, and bottom 600 less 142 is 458.
  EXPECT_EQ(pill_position(), (PhysicalPosition{350, 458})) << "shown at its saved anchor";

  fx.shell->fail("window status-bar", "show", "no display");
  EXPECT_EQ(call("present_status_bar"), rejection("show status bar failed: no display"));
}

TEST_F(StatusBarCommandsTest, PersistentHoldIsSetAndClearedWithoutHidingThePill) {
  pill_at({810, 874}, {300, 142});
  // Starts from a pill that is hidden and lets clicks through, so the command has both to change.
  // The log is cleared next, so the order checked below is that of the command's own calls.
  ASSERT_TRUE(fx.shell->window(kStatusBarLabel)->set_ignore_cursor_events(true).has_value());
  fx.shell->clear_log();

  // interactive is left out here and counts as true.
  EXPECT_EQ(call("set_status_bar_persistent", Object{{"persistent", true}}), reply());
  EXPECT_TRUE(hold->value.load());
  EXPECT_TRUE(interactive->value.load());
  EXPECT_TRUE(pill_visible());
  auto log = fx.shell->log_of("window status-bar");
  // Index of an entry, or the log's length if it is absent, so a missing first entry fails the
  // comparison below.
  auto at = [&](std::string_view entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  EXPECT_LT(at("window status-bar: set_ignore_cursor_events false"), at("window status-bar: show"))
      << "the pill takes the mouse before it shows";
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] persistent_hold=true reason=notification"));

  EXPECT_EQ(call("set_status_bar_persistent", Object{{"persistent", false}, {"reason", "review-done"}}), reply());
  EXPECT_FALSE(hold->value.load());
  EXPECT_TRUE(pill_visible()) << "letting go does not hide";
  // This call left interactive out as well, and the pill goes on taking the mouse.
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
  EXPECT_EQ(call("dismiss_status_bar", Object{{"reason", "idle-dismiss"}}), reply());
  EXPECT_FALSE(pill_visible());
  // The log says who asked; a reason that is no plain word is not written out.
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] hidden by the page (idle-dismiss)"));
  show_pill();
  EXPECT_EQ(call("dismiss_status_bar", Object{{"reason", "x\n[status-bar] forged"}}), reply());
  // Lines are counted by a part of their text, so the earlier one ending in (idle-dismiss) is one
  // of the two.
  EXPECT_EQ(logger.sink().count(Level::Debug, "[status-bar] hidden by the page"), 2u);
  EXPECT_FALSE(logger.sink().contains(Level::Debug, "forged"));

  EXPECT_EQ(call("set_status_bar_persistent", Object{{"persistent", true}, {"interactive", false}}), reply());
  EXPECT_TRUE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
  EXPECT_TRUE(pill_visible());

  fx.shell->remove_window(kStatusBarLabel);
  EXPECT_EQ(call("set_status_bar_persistent", Object{{"persistent", true}}),
            rejection("status-bar window not available"));
  EXPECT_TRUE(hold->value.load()) << "the hold is taken before the pill is looked for";
}

// The plain AppFixture has no hold state, unlike the fixture above; even letting go is then
// refused, not ignored.
TEST(StatusBarCommands, PersistentHoldWithoutItsStateIsRefused) {
  shell::testing::AppFixture fx;
  auto dispatcher = std::make_shared<Dispatcher>(fx.app);
  bind_status_bar_commands(*dispatcher);
  fx.shell->set_command_handler(command_handler(dispatcher));
  EXPECT_EQ(fx.shell->invoke("status-bar", "set_status_bar_persistent", Object{{"persistent", false}})->answer(),
            rejection("status-bar persistent hold state missing"));
  fx.shell->set_command_handler({});
}

TEST_F(StatusBarCommandsTest, DismissLeavesAPinnedHeldOrBusyPillUp) {
  struct Case {
    const char* name;
    // Value of HESK_STATUS_BAR_PIN; nullopt leaves it unset. The words 1, true and yes must match
    // exactly, so other case or a leading space makes it no pin.
    std::optional<std::string> pin;
    bool held;
    shell::AppPhase phase;
    bool stays;
  };
  const Case cases[] = {
      {"nothing keeps it", std::nullopt, false, shell::AppPhase::idle, false},
      {"held", std::nullopt, true, shell::AppPhase::idle, true},
      {"pinned 1", "1", false, shell::AppPhase::idle, true},
      {"pinned true", "true", false, shell::AppPhase::idle, true},
      {"pinned yes", "yes", false, shell::AppPhase::idle, true},
      {"TRUE does not pin", "TRUE", false, shell::AppPhase::idle, false},
      {"on does not pin", "on", false, shell::AppPhase::idle, false},
      {"a space does not pin", " 1", false, shell::AppPhase::idle, false},
      {"recording", std::nullopt, false, shell::AppPhase::recording, true},
      {"processing", std::nullopt, false, shell::AppPhase::processing, true},
  };
  pill_at({810, 874}, {300, 142});
  for (const Case& c : cases) {
    // Replaced for each row so that an earlier pin does not linger; the pill is shown again below
    // because the row before may have hidden it. The change takes effect without binding the
    // commands again, so the pin is read at the time of the call.
    environment->env = support::Env::hermetic();
    if (c.pin) set_env("HESK_STATUS_BAR_PIN", *c.pin);
    hold->value = c.held;
    set_phase(c.phase);
    show_pill();
    // A dismiss that is skipped still answers null; whether the pill went is seen from its
    // visibility.
    EXPECT_EQ(call("dismiss_status_bar"), reply()) << c.name;
    EXPECT_EQ(pill_visible(), c.stays) << c.name;
  }
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[status-bar] hide by the page skipped — app state is active"));

  // The last row leaves the phase at processing, which would skip the hide and so never reach the
  // failure set up here.
  set_phase(shell::AppPhase::idle);
  hold->value = false;
  environment->env = support::Env::hermetic();
  fx.shell->fail("window status-bar", "hide", "gone wrong");
  EXPECT_EQ(call("dismiss_status_bar"), rejection("hide status bar failed: gone wrong"));
  fx.shell->remove_window(kStatusBarLabel);
  EXPECT_EQ(call("dismiss_status_bar"), reply()) << "a missing pill is nothing to hide";
}

TEST_F(StatusBarCommandsTest, SavedPositionIsReadForThePillsCurrentSize) {
  pill_at({810, 874}, {300, 142});
  EXPECT_EQ(call("get_status_bar_position"), reply()) << "no file: null, though the pill is shown somewhere";

  save_position_file(R"({"x": 100, "y": 200})");
  EXPECT_EQ(call("get_status_bar_position"), reply(Object{{"x", 100.0}, {"y", 200.0}}));
  pill_at({810, 874}, {200, 52});
  // With the 300 by 142 pill, x 100 and y 200 put the centre at 250 and the bottom at 342. Those
  // two stay put when the pill is 200 by 52: 250 less 100 is 150, and 342 less 52 is 290.
  EXPECT_EQ(call("get_status_bar_position"), reply(Object{{"x", 150.0}, {"y", 290.0}}));

  fx.shell->fail("window status-bar", "inner_size", "no size");
  EXPECT_EQ(call("get_status_bar_position"), rejection("inner_size: no size"));
  fx.shell->remove_window(kStatusBarLabel);
  // The file is still there, but without a pill there is no size to work from, so the answer is
  // null.
  EXPECT_EQ(call("get_status_bar_position"), reply());
}

TEST_F(StatusBarCommandsTest, SetPositionSavesTheAnchorAndMovesThePillOnTheEventLoop) {
  fx.shell->set_monitors({{"dense", {0, 0}, {3840, 2160}, 2.0}});
  // At scale 2.0 this is 300 by 142 logical pixels. The command takes and saves logical ones: 100
  // plus 150 is centre 250, 200 plus 142 is bottom 342. The window is moved in physical ones, to
  // 200 and 400.
  pill_at({0, 0}, {600, 284});
  EXPECT_EQ(call("set_status_bar_position", Object{{"x", 100}, {"y", 200}}), reply());
  EXPECT_EQ(read_position_file(), "{\n  \"center_x\": 250.0,\n  \"bottom_y\": 342.0\n}");
  EXPECT_EQ(pill_position(), (PhysicalPosition{200, 400}));
  EXPECT_TRUE(fx.shell->fake_main_thread().pending_labels().empty()) << "ran at once, not posted";
  EXPECT_EQ(call("get_status_bar_position"), reply(Object{{"x", 100.0}, {"y", 200.0}}));
}

TEST_F(StatusBarCommandsTest, APositionThatIsNotSavedIsRefusedAndThePillStays) {
  pill_at({810, 874}, {300, 142});
  save_position_file(R"({"center_x": 960, "bottom_y": 1016})");
  // A folder where the new file's text would go.
  std::filesystem::create_directories(position_file().string() + ".tmp");
  auto answer = call("set_status_bar_position", Object{{"x", 5}, {"y", 6}});
  ASSERT_TRUE(answer && answer->rejected);
  EXPECT_EQ(answer->value.as_string().value_or("").rfind("write position: ", 0), 0u) << answer->value.dump();
  // The save comes before the move, so a failed save leaves the pill where it was.
  EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874}));
  EXPECT_EQ(read_position_file(), R"({"center_x": 960, "bottom_y": 1016})");
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[status-bar] set position failed: write position: "));

  fx.shell->remove_window(kStatusBarLabel);
  // The folder that blocks the save is still in place, so this answer shows that the pill is
  // looked for before anything is written.
  EXPECT_EQ(call("set_status_bar_position", Object{{"x", 5}, {"y", 6}}), rejection("status-bar window not found"));
}

TEST_F(StatusBarCommandsTest, ResizeKeepsTheBottomCentre) {
  struct Case {
    const char* name;
    PhysicalSize from;
    double width, height;
    PhysicalPosition expected;
  };
  // The fixed point is centre 960 and bottom 1016 (810 plus 150, 874 plus 142). At 400 by 200 the
  // corner is 960 less 200 and 1016 less 200, so 760 and 816. A size of 0 by 0 counts as 300 by
  // 142, so asking for that size does not move it.
  const Case cases[] = {
      {"never sized: laid out at the default", {0, 0}, 300, 142, {810, 874}},
      {"grown", {300, 142}, 400, 200, {760, 816}},
      {"shrunk", {300, 142}, 200, 52, {860, 964}},
  };
  for (const Case& c : cases) {
    pill_at({810, 874}, c.from);
    EXPECT_EQ(call("resize_status_bar", Object{{"width", c.width}, {"height", c.height}}), reply()) << c.name;
    EXPECT_EQ(pill_position(), c.expected) << c.name;
    EXPECT_EQ(fx.shell->window_state(kStatusBarLabel)->inner_size,
              (PhysicalSize{static_cast<std::uint32_t>(c.width), static_cast<std::uint32_t>(c.height)}))
        << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(position_file())) << "a resize saves nothing";

  fx.shell->fail("window status-bar", "set_size", "refused");
  // Unlike a position that cannot be saved, a resize that fails is not refused.
  EXPECT_EQ(call("resize_status_bar", Object{{"width", 10}, {"height", 10}}), reply()) << "only logged";
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[status-bar] resize failed: resize status bar failed: refused"));
}

TEST_F(StatusBarCommandsTest, ResetGoesBackToTheMonitorRuleAndIsNothingWithoutAPill) {
  save_position_file(R"({"center_x": 100, "bottom_y": 100})");
  // With no pill the file still goes, and no window is built and no failure logged.
  EXPECT_EQ(call("reset_status_bar_position"), reply());
  EXPECT_FALSE(std::filesystem::exists(position_file()));
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel));
  EXPECT_FALSE(logger.sink().contains(Level::Warn, "[status-bar] reset position failed"));

  pill_at({5, 5}, {300, 142});
  EXPECT_EQ(call("reset_status_bar_position"), reply());
  // Centred on the 1920 wide screen: 1920 less 300, halved, is 810. The bottom is 874 plus 142,
  // which is 1016, or 64 above the screen's lower edge.
  EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874}));
}

TEST_F(StatusBarCommandsTest, OffTheEventLoopTheGeometryWorkIsPostedUnderItsLabel) {
  pill_at({810, 874}, {300, 142});
  // Off the loop the answer is null as soon as the work is queued, so it says nothing about how
  // the work went.
  EXPECT_EQ(call_off_loop("set_status_bar_position", Object{{"x", 10}, {"y", 20}}), reply());
  EXPECT_EQ(call_off_loop("resize_status_bar", Object{{"width", 400}, {"height", 200}}), reply());
  EXPECT_EQ(call_off_loop("reset_status_bar_position"), reply());
  EXPECT_EQ(fx.shell->fake_main_thread().pending_labels(),
            (std::vector<std::string>{"status_bar.set_position", "status_bar.resize", "status_bar.reset_position"}));
  EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874})) << "nothing moved yet";

  // The posts run in the order they were made. The last one places the pill with the size from the
  // resize: 1920 less 400, halved, is 760, and 1016 less 200 is 816.
  fx.shell->fake_main_thread().run_pending();
  EXPECT_FALSE(std::filesystem::exists(position_file())) << "saved, then reset";
  EXPECT_EQ(pill_position(), (PhysicalPosition{760, 816}));

  // From here a post is refused, and the commands reject instead of answering null. The loop below
  // compares just the start of each text.
  fx.shell->fake_main_thread().stop_accepting();
  for (auto [name, payload, text] : {
           std::tuple{"set_status_bar_position", Value(Object{{"x", 1}, {"y", 2}}), "schedule set position failed"},
           std::tuple{"resize_status_bar", Value(Object{{"width", 1}, {"height", 2}}), "schedule resize failed"},
           std::tuple{"reset_status_bar_position", Value(Object{}), "schedule reset position failed"},
       }) {
    auto answer = call_off_loop(name, payload);
    ASSERT_TRUE(answer && answer->rejected) << name;
    EXPECT_EQ(answer->value.as_string().value_or("").rfind(std::string(text) + ": ", 0), 0u) << name;
  }
}

TEST_F(StatusBarCommandsTest, InteractiveSwitchesWhetherClicksPassThrough) {
  EXPECT_EQ(call("set_status_bar_interactive", Object{{"interactive", true}}), reply()) << "no pill: only recorded";
  EXPECT_TRUE(interactive->value.load());
  pill_at({810, 874}, {300, 142});
  EXPECT_EQ(call("set_status_bar_interactive", Object{{"interactive", false}}), reply());
  EXPECT_FALSE(interactive->value.load());
  // The window's flag is the opposite of the setting: not interactive means cursor events are
  // ignored.
  EXPECT_TRUE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
  EXPECT_EQ(call("set_status_bar_interactive", Object{{"interactive", true}}), reply());
  EXPECT_FALSE(fx.shell->window_state(kStatusBarLabel)->ignores_cursor_events);
}

TEST_F(StatusBarCommandsTest, MeetingPillCommandsAnswerNullWithOrWithoutThePill) {
  ASSERT_TRUE(fx.shell->build_window(platform::WindowBuilder("main", "index.html")).has_value());
  fx.shell->place_window("main", {100, 100}, {1200, 800});
  // Hidden first, so the visible check further down shows that focus_main_from_pill brought the
  // window back.
  ASSERT_TRUE(fx.shell->window("main")->hide().has_value());

  // Showing does not build the window, which is the work of precreate_meeting_pill; it logs a
  // warning and still answers null.
  EXPECT_EQ(call("show_meeting_pill"), reply());
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[meeting-pill] window not pre-created; skipping show"));
  EXPECT_EQ(call("hide_meeting_pill"), reply());
  EXPECT_EQ(call("focus_main_from_pill"), reply());
  EXPECT_TRUE(fx.shell->window_state("main")->visible && fx.shell->window_state("main")->focused);

  shell::precreate_meeting_pill(fx.app);
  EXPECT_EQ(call("show_meeting_pill"), reply());
  auto pill = fx.shell->window_state(shell::kMeetingPillLabel);
  EXPECT_TRUE(pill->visible && pill->always_on_top);
  EXPECT_EQ(pill->position, (PhysicalPosition{860, 16}));
  // Going to the main window also hides the meeting pill.
  EXPECT_EQ(call("focus_main_from_pill"), reply());
  EXPECT_FALSE(fx.shell->window_state(shell::kMeetingPillLabel)->visible);
}

}  // namespace
}  // namespace hesk::commands
