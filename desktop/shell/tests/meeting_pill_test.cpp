// The meeting pill: created hidden once, placed at the top centre of the main window's monitor on
// every show, and the main window brought back from it.

#include "desktop/shell/status_bar/meeting_pill.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/testing/app_fixture.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::shell {
namespace {

using platform::LogicalPosition;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using support::log::Level;

class MeetingPillTest : public ::testing::Test {
 protected:
  // The pill's monitor is chosen by where the main window lies, so a test that checks the position
  // needs that window built and placed first.
  void main_window_at(PhysicalPosition at) {
    ASSERT_TRUE(fx.shell->build_window(platform::WindowBuilder("main", "index.html")).has_value());
    fx.shell->place_window("main", at, {1200, 800});
  }

  // Declared before the app, so it is already recording when the app is built and is taken down
  // after it.
  support::log::testing::ScopedRecordingLogger logger;
  testing::AppFixture fx;
};

TEST_F(MeetingPillTest, PrecreationBuildsTheHiddenPillOnceAndSaysHowItWent) {
  precreate_meeting_pill(fx.app);
  auto pill = fx.shell->window_state(kMeetingPillLabel);
  ASSERT_TRUE(pill);
  // The whole set of properties is compared, so a pill built from anything but the shared builder
  // fails here.
  EXPECT_EQ(pill->properties, meeting_pill_window_builder().properties());
  EXPECT_FALSE(pill->visible);
  EXPECT_FALSE(pill->ignores_cursor_events) << "the pill takes clicks";
  EXPECT_EQ(logger.sink().count(Level::Info, "[meeting-pill] pre-created (hidden)"), 1u);

  // With the log emptied, even one call on the pill during the second pre-creation would show.
  fx.shell->clear_log();
  precreate_meeting_pill(fx.app);
  EXPECT_TRUE(fx.shell->log_of("window meeting-pill").empty()) << "an existing pill is left alone";
  // The shorter prefix matches any Info line about the pill, so the second call must have logged
  // nothing at this level.
  EXPECT_EQ(logger.sink().count(Level::Info, "[meeting-pill]"), 1u);

  // The failure needs a second app, because in the first one the pill exists and would not be
  // built again. The logger sees the lines of both.
  testing::AppFixture other;
  other.shell->fail("window meeting-pill", "build", "no display");
  precreate_meeting_pill(other.app);
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[meeting-pill] pre-create failed: no display"));
  EXPECT_FALSE(other.shell->window_state(kMeetingPillLabel));
}

TEST_F(MeetingPillTest, ThePillSitsAtTheTopCentreOfTheMainWindowsMonitor) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<PhysicalPosition> main_at;  // none: no main window
    // Monitors and the main window are given in physical pixels, the result in logical ones, that
    // is, divided by the monitor's scale.
    LogicalPosition expected;
  };
  const Monitor wide{"wide", {0, 0}, {1920, 1080}, 1.0};
  // The expected x is the monitor's logical left edge plus half of what a width of 200 leaves
  // over, and at least 8 from that edge; y is the top edge plus 16. At 1920 that is (1920 - 200) /
  // 2 = 860, and 2880 / 1.5 gives the same. For 150 the half would be -25, so 8 holds. The right
  // monitor adds 1920 to 860. Below, 2560 / 1.25 = 2048 gives 924, and 1080 / 1.25 + 16 = 880.
  // Without a monitor to go by, the position is fixed at (620, 16).
  const Case cases[] = {
      {"1920 at scale 1", {wide}, PhysicalPosition{100, 100}, {860, 16}},
      {"2880 at scale 1.5", {{"hi-dpi", {0, 0}, {2880, 1620}, 1.5}}, PhysicalPosition{100, 100}, {860, 16}},
      {"216 logical wide", {{"narrow", {0, 0}, {432, 800}, 2.0}}, PhysicalPosition{10, 10}, {8, 16}},
      {"narrower than the pill", {{"tiny", {0, 0}, {150, 400}, 1.0}}, PhysicalPosition{10, 10}, {8, 16}},
      {"second monitor: its origin is added",
       {wide, {"right", {1920, 0}, {1920, 1080}, 1.0}},
       PhysicalPosition{2000, 100},
       {2780, 16}},
      {"scaled monitor below the first",
       {wide, {"below", {0, 1080}, {2560, 1440}, 1.25}},
       PhysicalPosition{100, 1200},
       {924, 880}},
      {"no main window", {wide}, std::nullopt, {620, 16}},
      {"main window on no monitor", {wide}, PhysicalPosition{-5000, -5000}, {620, 16}},
  };
  for (const Case& c : cases) {
    // Each case gets its own app, so no window or monitor is carried over from the one before.
    testing::AppFixture local;
    local.shell->set_monitors(c.monitors);
    if (c.main_at) {
      ASSERT_TRUE(local.shell->build_window(platform::WindowBuilder("main", "index.html")).has_value());
      local.shell->place_window("main", *c.main_at, {1200, 800});
    }
    EXPECT_EQ(meeting_pill_position(local.app), c.expected) << c.name;
  }
}

TEST_F(MeetingPillTest, ShowMovesShowsAndRaisesTheExistingPillOnly) {
  fx.shell->set_monitors({{"wide", {0, 0}, {1920, 1080}, 1.0}});
  main_window_at({100, 100});
  // The first show comes before any pre-creation and must end in a warning alone.
  show_meeting_pill(fx.app);
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[meeting-pill] window not pre-created; skipping show"));
  EXPECT_FALSE(fx.shell->window_state(kMeetingPillLabel)) << "a show never creates the pill";

  precreate_meeting_pill(fx.app);
  fx.shell->clear_log();
  // A failing step does not stop the next.
  fx.shell->fail("window meeting-pill", "set_position", "busy");
  show_meeting_pill(fx.app);
  // The log also holds the step that failed, so the list shows both the order and that show and
  // raise still followed.
  EXPECT_EQ(fx.shell->log_of("window meeting-pill"),
            (std::vector<std::string>{"window meeting-pill: set_position logical(860, 16)", "window meeting-pill: show",
                                      "window meeting-pill: set_always_on_top true"}));
  EXPECT_TRUE(fx.shell->window_state(kMeetingPillLabel)->visible);

  hide_meeting_pill(fx.app);
  EXPECT_FALSE(fx.shell->window_state(kMeetingPillLabel)->visible);
}

TEST_F(MeetingPillTest, FocusFromThePillBringsTheMainWindowBackWithOrWithoutThePill) {
  for (bool with_pill : {true, false}) {
    testing::AppFixture local;
    ASSERT_TRUE(local.shell->build_window(platform::WindowBuilder("main", "index.html")).has_value());
    // Starts minimised, so the focus has to restore the window and not merely raise it.
    ASSERT_TRUE(local.shell->window("main")->minimise().has_value());
    if (with_pill) {
      precreate_meeting_pill(local.app);
      show_meeting_pill(local.app);
    }
    focus_main_from_pill(local.app);
    // The state is read after the call, and all three conditions must hold at once: shown, not
    // minimised and focused.
    auto main = local.shell->window_state("main");
    EXPECT_TRUE(main->visible && !main->minimised && main->focused) << with_pill;
    // Going back to the main window also hides the pill, which can be checked only when there is
    // one.
    if (with_pill) {
      EXPECT_FALSE(local.shell->window_state(kMeetingPillLabel)->visible);
    }
    hide_meeting_pill(local.app);  // a missing pill is nothing to hide
  }
}

}  // namespace
}  // namespace hesk::shell
