// Where the pill sits: the saved anchor and its two file forms, the default on the monitor under
// the pointer, moving, resizing around the anchor and resetting.

#include "desktop/shell/status_bar/status_bar_position.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/tests/shell_state_fixture.h"
#include "support/fs/atomic_write.h"
#include "support/log/level.h"

namespace hesk::shell {
namespace {

using platform::LogicalPosition;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using support::log::Level;
using testing::ShellStateTest;

// This monitor ends at physical x 1920, exactly where its neighbour begins. Its scale of 1.0 makes
// logical and physical numbers equal, so tests that use it alone can compare the two directly.
const Monitor kLeft{"left", {0, 0}, {1920, 1080}, 1.0};
// At scale 1.25 the logical area starts at 1920 / 1.25 = 1536 and measures 2048 by 1152; the
// expected logical values for this monitor build on those numbers.
const Monitor kRightScaled{"right", {1920, 0}, {2560, 1440}, 1.25};

class StatusBarPositionTest : public ShellStateTest {
 protected:
  // The path comes from the code under test, while save_file spells it out under the temporary
  // root. Both must name the same file, or the cases that read back what save_file wrote fail.
  std::filesystem::path file() { return status_bar_position_path(*folders); }
  void save_file(std::string_view text) { temp.write("data/Glossmere/status_bar_position.json", text); }
  std::string read_file() {
    // Binary mode keeps line endings as written, so comparisons are byte for byte; a file that
    // cannot be opened reads as an empty string.
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // A pill window as the program builds it, placed where the windowing system reports it.
  std::shared_ptr<platform::Window> pill(PhysicalPosition at, PhysicalSize size) {
    auto built = fx.shell->build_window(platform::WindowBuilder(std::string(kStatusBarLabel), "index.html"));
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void; if
    // building fails, the caller gets a null pointer.
    EXPECT_TRUE(built.has_value());
    fx.shell->place_window(kStatusBarLabel, at, size);
    return built ? *built : nullptr;
  }
  PhysicalPosition pill_position() { return fx.shell->window_state(kStatusBarLabel)->position; }
};

TEST_F(StatusBarPositionTest, WhereAPillOfAGivenSizeGoes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<Monitor> monitors;
    std::optional<PhysicalPosition> cursor;
    double width, height;
    LogicalPosition expected;
  };
  // Without a saved position the pill is centred, its bottom edge 64 logical units above the
  // monitor's: 1920 / 2 - 150 = 810 and 1080 - 64 - 142 = 874, or 1536 + 1024 - 150 = 2410 and
  // 1152 - 64 - 142 = 946 when scaled. A legacy corner belongs to a 300 by 142 pill, so (100, 200)
  // stands for centre 250 and bottom 342, and a 200 by 52 pill goes to (150, 290).
  const Case cases[] = {
      {"default on the scaled monitor under the pointer",
       std::nullopt,
       {kLeft, kRightScaled},
       PhysicalPosition{2500, 700},
       300,
       142,
       {2410, 946}},
      {"pointer on no monitor: the first",
       std::nullopt,
       {kLeft, kRightScaled},
       PhysicalPosition{-50, 20},
       300,
       142,
       {810, 874}},
      {"pointer unreadable: the first", std::nullopt, {kRightScaled, kLeft}, std::nullopt, 300, 142, {2410, 946}},
      {"no monitor at all", std::nullopt, {}, PhysicalPosition{10, 10}, 200, 52, {560, 860}},
      {"legacy corner, full size", R"({"x": 100, "y": 200})", {kLeft}, std::nullopt, 300, 142, {100, 200}},
      {"legacy corner, small pill", R"({"x": 100, "y": 200})", {kLeft}, std::nullopt, 200, 52, {150, 290}},
      {"anchor", R"({"center_x": 1000.5, "bottom_y": 700})", {kLeft}, std::nullopt, 200, 52, {900.5, 648}},
      {"anchor off every monitor is kept",
       R"({"center_x": -5000, "bottom_y": 9000})",
       {kLeft},
       std::nullopt,
       300,
       142,
       {-5150, 8858}},
      {"both forms: the anchor wins",
       R"({"x": 1, "y": 2, "center_x": 500, "bottom_y": 600})",
       {kLeft},
       std::nullopt,
       300,
       142,
       {350, 458}},
      {"only center_x: no form, the default", R"({"center_x": 500})", {kLeft}, std::nullopt, 300, 142, {810, 874}},
      {"a number as text: no form", R"({"x": "100", "y": 200})", {kLeft}, std::nullopt, 300, 142, {810, 874}},
      {"trailing text: no form", R"({"x": 100, "y": 200} x)", {kLeft}, std::nullopt, 300, 142, {810, 874}},
      {"corrupt file", "{{{", {kLeft}, std::nullopt, 300, 142, {810, 874}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data folder, so a file left by the previous case has to go before one
    // that expects none.
    std::filesystem::remove(file());
    if (c.file) save_file(*c.file);
    fx.shell->set_monitors(c.monitors);
    fx.shell->set_cursor(c.cursor);
    EXPECT_EQ(compute_status_bar_position(fx.app, c.width, c.height), c.expected);
    if (c.file) {
      EXPECT_EQ(read_file(), *c.file);  // reading never rewrites
    }
  }
}

TEST_F(StatusBarPositionTest, SavingWritesThePrettyAnchorAndMovesThePill) {
  fx.shell->set_monitors({kLeft});
  pill({0, 0}, {300, 142});
  EXPECT_EQ(status_bar_saved_position(fx.app)->dump(), "null");  // a fresh installation

  // The corner is saved as centre and bottom edge: 100 + 300 / 2 = 250 and 200 + 142 = 342. The
  // last check of this test turns them back into the corner.
  apply_status_bar_position(fx.app, 100, 200);
  const std::string text = read_file();
  EXPECT_EQ(text.find("{\n  \"center_x\": 250"), 0u) << text;
  EXPECT_LT(text.find("\"center_x\""), text.find("\"bottom_y\""));
  EXPECT_EQ(parse_status_bar_position(text), (StatusBarAnchor{250, 342}));
  // The write goes through a sibling file, which must be gone once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(support::tmp_path_for(file())));
  EXPECT_EQ(pill_position(), (PhysicalPosition{100, 200}));
  EXPECT_EQ(status_bar_saved_position(fx.app)->dump(), R"({"x":100.0,"y":200.0})");
}

TEST_F(StatusBarPositionTest, AFailedWriteLeavesThePreviousFile) {
  fx.shell->set_monitors({kLeft});
  pill({0, 0}, {300, 142});
  apply_status_bar_position(fx.app, 100, 200);
  const std::string before = read_file();
  // The write's sibling cannot be created: a folder holds its name.
  std::filesystem::create_directories(support::tmp_path_for(file()) / "blocker");

  // A failed save changes neither the file nor the pill, so what is on disk still matches what is
  // on screen.
  auto saved = save_status_bar_position(fx.app, 700, 800);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().rfind("write position: ", 0), 0u) << saved.error();
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(pill_position(), (PhysicalPosition{100, 200}));

  // Posted as the command does, the failure becomes one WARN line.
  ASSERT_TRUE(schedule_status_bar_position(fx.app, 700, 800).has_value());
  // Success from scheduling only says that the post was accepted. The write runs here, where no
  // caller is left to take its error, hence the log line.
  EXPECT_EQ(fx.shell->fake_main_thread().run_pending(), 1u);
  EXPECT_EQ(fx.shell->fake_main_thread().ran_labels().back(), "status_bar.set_position");
  EXPECT_TRUE(logger.sink().contains(Level::Warn, "[status-bar] set position failed: write position: "));
}

TEST_F(StatusBarPositionTest, APositionNoScreenCouldHoldIsRefusedAndNotSaved) {
  fx.shell->set_monitors({kLeft});
  pill({0, 0}, {300, 142});
  apply_status_bar_position(fx.app, 100, 200);
  const std::string before = read_file();
  const double huge = 1e308;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair breaks the range in one coordinate only, so x and y must both be checked. NaN
  // compares false with any limit, so a plain "greater than" test would let it through.
  const std::pair<double, double> refused[] = {
      {huge, 0}, {0, -huge}, {nan, 0}, {0, inf}, {kMaxStatusBarCoordinate * 2, 0}};
  for (const auto& [x, y] : refused) {
    auto saved = save_status_bar_position(fx.app, x, y);
    ASSERT_FALSE(saved.has_value()) << x << "," << y;
    EXPECT_EQ(saved.error(), kStatusBarPositionRangeText);
    EXPECT_EQ(read_file(), before);
    EXPECT_EQ(pill_position(), (PhysicalPosition{100, 200}));
  }
  // The limit itself still counts as a position, on the negative and the positive side.
  EXPECT_TRUE(save_status_bar_position(fx.app, -kMaxStatusBarCoordinate, kMaxStatusBarCoordinate).has_value());
  // A file that already holds such a number (written before this check) counts as no position.
  EXPECT_EQ(parse_status_bar_position(R"({"center_x":1e308,"bottom_y":5})"), std::nullopt);
  EXPECT_EQ(parse_status_bar_position(R"({"x":-1e300,"y":5})"), std::nullopt);
}

TEST_F(StatusBarPositionTest, SavingWithoutAPillOrItsSizeFails) {
  // The missing window and the unreadable size both stop the save before anything is written, as
  // the anchor cannot be worked out without the pill's size.
  auto missing = save_status_bar_position(fx.app, 1, 2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "status-bar window not found");
  pill({0, 0}, {300, 142});
  fx.shell->fail("window status-bar", "inner_size", "gone dark");
  auto unsized = save_status_bar_position(fx.app, 1, 2);
  ASSERT_FALSE(unsized.has_value());
  EXPECT_EQ(unsized.error(), "inner_size: gone dark");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(StatusBarPositionTest, ResizingKeepsTheCentreAndTheBottomEdge) {
  fx.shell->set_monitors({kLeft});
  pill({810, 874}, {300, 142});
  // Centre 810 + 150 = 960 and bottom 874 + 142 = 1016 stay put, so the smaller pill goes to 960 -
  // 100 = 860 and 1016 - 52 = 964.
  apply_status_bar_resize(fx.app, 200, 52);
  auto state = fx.shell->window_state(kStatusBarLabel);
  EXPECT_EQ(state->position, (PhysicalPosition{860, 964}));
  EXPECT_EQ(state->inner_size, (PhysicalSize{200, 52}));
  EXPECT_FALSE(std::filesystem::exists(file()));  // a resize never saves

  // A window too small to measure from is resized around the computed position instead.
  fx.shell->place_window(kStatusBarLabel, {5, 5}, {0, 0});
  // With no file saved, the computed position is the monitor default for the new size, not a point
  // around (5, 5).
  apply_status_bar_resize(fx.app, 300, 142);
  EXPECT_EQ(fx.shell->window_state(kStatusBarLabel)->position, (PhysicalPosition{810, 874}));
}

TEST_F(StatusBarPositionTest, ResetForgetsTheFileAndMovesThePillToTheDefault) {
  fx.shell->set_monitors({kLeft});
  pill({0, 0}, {300, 142});
  apply_status_bar_position(fx.app, 100, 200);
  ASSERT_TRUE(std::filesystem::exists(file()));

  ASSERT_TRUE(schedule_status_bar_reset(fx.app).has_value());
  fx.shell->fake_main_thread().run_pending();
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874}));

  // Missing file: still moves the pill.
  fx.shell->place_window(kStatusBarLabel, {3, 3}, {300, 142});
  // There is no file left to delete; that must not count as a failure, so no warning is logged.
  apply_status_bar_reset(fx.app);
  EXPECT_EQ(pill_position(), (PhysicalPosition{810, 874}));
  EXPECT_FALSE(logger.sink().contains(Level::Warn, "[status-bar] reset position failed"));
}

TEST_F(StatusBarPositionTest, PostsRefusedByAStoppedEventLoopAreErrors) {
  fx.shell->fake_main_thread().stop_accepting();
  auto moved = schedule_status_bar_position(fx.app, 1, 2);
  auto resized = schedule_status_bar_resize(fx.app, 1, 2);
  auto reset = schedule_status_bar_reset(fx.app);
  // All three must hold errors before error() is read below, as calling it on a result that holds
  // a value is undefined behaviour.
  ASSERT_FALSE(moved || resized || reset);
  EXPECT_EQ(moved.error().rfind("schedule set position failed: ", 0), 0u);
  EXPECT_EQ(resized.error().rfind("schedule resize failed: ", 0), 0u);
  EXPECT_EQ(reset.error().rfind("schedule reset position failed: ", 0), 0u);
}

TEST_F(StatusBarPositionTest, AnUnreadableScaleCountsAsOne) {
  EXPECT_EQ(scale_factor_or_one(support::Result<double>(2.0)), 2.0);
  EXPECT_EQ(scale_factor_or_one(support::Result<double>(std::unexpected(std::string("no monitor")))), 1.0);
  fx.shell->set_monitors({kRightScaled});
  pill({2400, 100}, {375, 178});
  fx.shell->fail("window status-bar", "scale_factor", "unknown", platform::fake::FailureTimes::always);
  // The window's scale cannot be read, so its physical size is used as it stands: 10 + 187.5 =
  // 197.5 and 20 + 178 = 198. Dividing by the monitor's 1.25 would give 160 and 162.4 instead.
  apply_status_bar_position(fx.app, 10, 20);
  EXPECT_EQ(parse_status_bar_position(read_file()), (StatusBarAnchor{10 + 375 * 0.5, 20 + 178}));
}

}  // namespace
}  // namespace hesk::shell
