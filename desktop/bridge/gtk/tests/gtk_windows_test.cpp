// The desktop shell's windows against the private X server, which runs no window manager: what
// the windowing system holds (geometry, stacking and input flags, visuals) is read back over a
// connection of the test's own, and closes go through the same delete event a close button sends.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/gtk/tests/desktop_fixture.h"
#include "testing/system_parts/skip.h"

// Xlib's macros (None, Bool) would break the headers above: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace hesk::gtk {
namespace {

using platform::LogicalPosition;
using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;
using platform::WindowBuilder;
using testing::kRealGuard;

// The X server's own view of a window, through a connection that is not GTK's.
class XView {
 public:
  // XOpenDisplay gives null when the server cannot be reached, so the destructor closes only a
  // connection that was opened. The reading methods hand display_ straight to Xlib and need an
  // open one.
  XView() : display_(XOpenDisplay(testing::desktop_display().c_str())) {}
  ~XView() {
    if (display_) XCloseDisplay(display_);
  }
  // A copy would hold the same connection and close it a second time.
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  // Reads the window's _NET_WM_STATE atoms and turns each into its name. A window without the
  // property gives an empty list, so a check that a flag is absent passes for it too.
  std::vector<std::string> wm_state(unsigned long window) {
    std::vector<std::string> names;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    Atom property = XInternAtom(display_, "_NET_WM_STATE", False);
    // Offset and length count 32-bit units, so this reads up to 64 atoms from the start. False
    // leaves the property in place, and a property of another type comes back with a count of
    // zero.
    if (XGetWindowProperty(display_, window, property, 0, 64, False, XA_ATOM, &type, &format, &count, &left, &data) ==
            Success &&
        data) {
      // Xlib hands format-32 data back as an array of longs, even where a long has 64 bits. Atom
      // has that same width, so the elements line up.
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display_, atoms[i]);
        names.emplace_back(name);
        // The vector holds its own copy of the text by now, so Xlib's buffer can go.
        XFree(name);
      }
      XFree(data);
    }
    return names;
  }

  // The rectangles of the window's input shape: none means every click passes through.
  int input_rectangles(unsigned long window) {
    int count = 0;
    int ordering = 0;
    // A window whose input shape was never set reports its default region, one rectangle, while an
    // emptied shape reports none. That is how the tests tell a normal window from a click-through
    // one.
    XRectangle* rectangles = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
    if (rectangles) XFree(rectangles);
    return count;
  }

  // A failed read gives 0, which cannot pass for the 32 bits of a visual with alpha.
  int depth(unsigned long window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) ? attributes.depth : 0;
  }

 private:
  Display* display_;
};

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// GTK's requests reach the X server before the test's own connection reads it back.
void sync_with_server() { gdk_display_sync(gdk_display_get_default()); }

// Keeps one shell for a whole suite in static members. Both derived suites use these same statics,
// which works because GoogleTest tears one suite down before it sets up the next. Tests therefore
// see windows that earlier tests left open.
class DesktopWindowsBase : public ::testing::Test {
 protected:
  static void start(int scale) {
    // Returning quietly is enough here: SetUp runs before each test and turns a missing desktop
    // into a skip and a null shell into a failure.
    if (!testing::desktop_unavailable().empty()) return;
    opened_ = std::make_shared<testing::OpenedLinks>();
    shell_ = testing::start_shell(scale, opened_);
    if (!shell_) return;
    // The main window stays for the whole suite: the last window closing would end the loop.
    auto main = shell_->build_window(WindowBuilder("main", "index.html").title("Tolvane").inner_size(640, 420));
    if (!main) ADD_FAILURE() << main.error();
  }
  static void stop() {
    // The shell goes first, so the fixture's reference keeps the link record alive while the shell
    // is torn down.
    shell_.reset();
    opened_.reset();
  }

  void SetUp() override {
    if (!testing::desktop_unavailable().empty()) SKIP_WITHOUT_SYSTEM_PART(testing::desktop_unavailable());
    ASSERT_NE(shell_, nullptr);
  }

  static inline std::unique_ptr<GtkShell> shell_;
  static inline std::shared_ptr<testing::OpenedLinks> opened_;
};

// The input may be in logical or physical units, but the expected values are always physical
// pixels, the unit in which the window reports itself.
struct GeometryCase {
  const char* name;
  platform::Position position;
  platform::Size size;
  PhysicalPosition want_position;
  PhysicalSize want_size;
};

// The scale is fixed when the shell starts, so each scale needs a suite of its own.
class DesktopWindows : public DesktopWindowsBase {
 protected:
  static void SetUpTestSuite() { start(1); }
  static void TearDownTestSuite() { stop(); }
};

class DesktopWindowsAtScaleTwo : public DesktopWindowsBase {
 protected:
  static void SetUpTestSuite() { start(2); }
  static void TearDownTestSuite() { stop(); }
};

// Sets each position and size on the main window and reads them back in physical pixels. An ASSERT
// in here leaves only this helper, not the test that called it.
void check_round_trips(GtkShell& shell, const std::vector<GeometryCase>& cases, double scale) {
  auto main = shell.window("main");
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(main->show());
  auto factor = main->scale_factor();
  ASSERT_TRUE(factor) << factor.error();
  EXPECT_EQ(*factor, scale);
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(main->set_position(c.position));
    ASSERT_TRUE(main->set_size(c.size));
    // Moves and resizes take effect as the loop runs, so the values are polled. The outcome is
    // checked only after a fresh read, so that a timeout can print where the window really ended
    // up.
    bool settled = shell.pump_until(
        [&] {
          auto p = main->outer_position();
          auto s = main->inner_size();
          return p && s && *p == c.want_position && *s == c.want_size;
        },
        kRealGuard);
    auto p = main->outer_position();
    auto s = main->inner_size();
    ASSERT_TRUE(p && s);
    EXPECT_TRUE(settled) << "at " << p->x << "," << p->y << " " << s->width << "x" << s->height;
    // Without a frame the outer size is the inner one.
    auto outer = main->outer_size();
    ASSERT_TRUE(outer);
    EXPECT_EQ(*outer, c.want_size);
  }
}

TEST_F(DesktopWindows, PositionAndSizeRoundTripInBothUnits) {
  check_round_trips(
      *shell_,
      {
          {"logical", LogicalPosition{120, 80}, LogicalSize{420, 260}, {120, 80}, {420, 260}},
          {"physical", PhysicalPosition{200, 150}, PhysicalSize{360, 240}, {200, 150}, {360, 240}},
          {"fractional logical rounds", LogicalPosition{10.6, 20.4}, LogicalSize{300.5, 199.4}, {11, 20}, {301, 199}},
      },
      1.0);
}

// Physical values pass through whole logical pixels: 303 / 2 is 151.5, which rounds to 152 and
// comes back as 304. In the same way 141 gives 142, 601 gives 602 and 399 gives 400.
TEST_F(DesktopWindowsAtScaleTwo, PositionAndSizeRoundTripInBothUnits) {
  check_round_trips(*shell_,
                    {
                        {"logical doubles", LogicalPosition{120, 80}, LogicalSize{420, 260}, {240, 160}, {840, 520}},
                        {"physical stays", PhysicalPosition{300, 140}, PhysicalSize{600, 400}, {300, 140}, {600, 400}},
                        {"physical off the grid goes to the nearest logical pixel",
                         PhysicalPosition{303, 141},
                         PhysicalSize{601, 399},
                         {304, 142},
                         {602, 400}},
                    },
                    2.0);
}

TEST_F(DesktopWindowsAtScaleTwo, MonitorsAndPointerAreInPhysicalPixels) {
  // The private server is one 1280 × 1024 screen; at scale 2 GTK sees 640 × 512 logical pixels.
  auto monitors = shell_->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ(monitors->front().position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(monitors->front().size, (PhysicalSize{1280, 1024}));
  EXPECT_EQ(monitors->front().scale_factor, 2.0);
  auto main = shell_->window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->x_window("main").has_value(); }, kRealGuard));
  auto current = main->current_monitor();
  ASSERT_TRUE(current) << current.error();
  // The call can succeed and still find no monitor, so the result and the optional inside it are
  // checked separately.
  ASSERT_TRUE(current->has_value());
  EXPECT_EQ(**current, monitors->front());
  auto cursor = shell_->cursor_position();
  ASSERT_TRUE(cursor) << cursor.error();
  // The pointer's place is not set by the test. A whole logical pixel is two physical ones at this
  // scale, so both coordinates must be even wherever it stands.
  EXPECT_EQ(cursor->x % 2, 0);
  EXPECT_EQ(cursor->y % 2, 0);
}

TEST_F(DesktopWindows, FloatingWindowFlagsReachTheXWindow) {
  auto bar = shell_->build_window(WindowBuilder("status-bar", "index.html?view=statusbar#statusbar")
                                      .inner_size(300, 142)
                                      .decorations(false)
                                      .shadow(false)
                                      .transparent(true)
                                      .always_on_top(true)
                                      .visible_on_all_workspaces(true)
                                      .skip_taskbar(true)
                                      .focused(false)
                                      .visible(false));
  ASSERT_TRUE(bar) << bar.error();
  // Set while the window is still hidden, so the test also shows that click-through holds once the
  // window is first shown.
  ASSERT_TRUE((*bar)->set_ignore_cursor_events(true));
  ASSERT_TRUE((*bar)->show());
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->x_window("status-bar").has_value(); }, kRealGuard));
  unsigned long xid = *shell_->x_window("status-bar");
  // X keeps the order of requests only within one connection. Without this wait, the second
  // connection could read the window before GTK's changes were applied.
  sync_with_server();
  XView x;
  auto state = x.wm_state(xid);
  EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(has(state, "_NET_WM_STATE_STICKY"));
  EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_EQ(x.depth(xid), 32) << "a transparent window needs a visual with alpha";
  EXPECT_EQ(x.input_rectangles(xid), 0) << "click-through is an empty input shape";

  // Taking the mouse again gives the window its whole input area back.
  ASSERT_TRUE((*bar)->set_ignore_cursor_events(false));
  sync_with_server();
  EXPECT_GE(x.input_rectangles(xid), 1);

  // An ordinary window has none of it.
  unsigned long main_xid = *shell_->x_window("main");
  auto main_state = x.wm_state(main_xid);
  EXPECT_FALSE(has(main_state, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(has(main_state, "_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_GE(x.input_rectangles(main_xid), 1);

  EXPECT_FALSE(shell_->build_window(WindowBuilder("status-bar", "index.html?view=statusbar#statusbar")))
      << "a second window under the same label";
  // The suite shares one shell, and other tests expect main to be the only window, so this one has
  // to be closed here.
  ASSERT_TRUE((*bar)->close());
  EXPECT_FALSE((*bar)->is_open());
}

TEST_F(DesktopWindows, ACloseRequestCanBePreventedAndThenAllowed) {
  auto pill = shell_->build_window(
      WindowBuilder("meeting-pill", "index.html?view=meeting-pill#meeting-pill").inner_size(200, 52).resizable(false));
  ASSERT_TRUE(pill) << pill.error();
  ASSERT_TRUE(shell_->pump_until([&] { return shell_->x_window("meeting-pill").has_value(); }, kRealGuard));
  int asked = 0;
  bool keep = true;
  // The handler refers to the test's local variables, so the window must be closed before the test
  // returns. The second request below does that.
  ASSERT_TRUE((*pill)->on_close_requested([&](platform::CloseRequest& request) {
    ++asked;
    if (keep) request.prevent();
  }));

  ASSERT_TRUE(shell_->request_close_from_desktop("meeting-pill"));
  // Checked without running the loop in between: the handler has to be called before the request
  // returns.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE((*pill)->is_open());
  EXPECT_NE(shell_->window("meeting-pill"), nullptr);

  keep = false;
  ASSERT_TRUE(shell_->request_close_from_desktop("meeting-pill"));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE((*pill)->is_open());
  EXPECT_EQ(shell_->window("meeting-pill"), nullptr);
  // The handle outlives its window, and a call through it must then answer with an error.
  auto gone = (*pill)->show();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "window meeting-pill no longer exists");
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_FALSE(shell_->exit_code().has_value()) << "the main window is still open";
}

// The core calls the shell from its own threads: each call is carried out on the loop, which the
// test's thread runs here, and its answer goes back to the caller.
TEST_F(DesktopWindows, CallsFromAnotherThreadAreCarriedOutOnTheLoop) {
  std::atomic<bool> done{false};
  std::string report;
  // Each step runs only if the one before it worked, so the report names the first failure.
  // Assertions stay on the test's thread, which compares the finished text.
  std::thread core([&] {
    std::string out;
    auto main = shell_->window("main");
    if (!main) {
      out = "no main window";
    } else if (auto moved = main->set_position(PhysicalPosition{50, 60}); !moved) {
      out = moved.error();
    } else if (auto visible = main->is_visible(); !visible || !*visible) {
      out = "not visible";
    } else {
      auto labels = shell_->window_labels();
      out = "labels " + std::to_string(labels.size());
      // A label the program has no page for must be refused, and the refusal has to travel back
      // across threads as well.
      auto missing = shell_->build_window(WindowBuilder("nowhere", "index.html"));
      out += missing ? "; built a window without a page" : "; " + missing.error();
    }
    report = out;
    // Set last, after the report is written, because it ends the pumping on the test's thread.
    done = true;
  });
  // The loop has to run before the join: the other thread waits for its calls to be carried out
  // here, so joining first would leave both waiting.
  bool finished = shell_->pump_until([&] { return done.load(); }, kRealGuard);
  // Joined before the assertion, since a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  core.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(report, "labels 1; the program has no page for a window called nowhere");
  auto main = shell_->window("main");
  // The answer to set_position can arrive before the window has moved, so the new position is
  // polled for.
  EXPECT_TRUE(shell_->pump_until([&] { return *main->outer_position() == PhysicalPosition{50, 60}; }, kRealGuard));
}

}  // namespace
}  // namespace hesk::gtk
