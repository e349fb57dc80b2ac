// The window in front on a private X server, its window manager's part played by the test: the
// active window's property on the root, or the input focus inside a frame when none is set.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/focus/linux/x11_foreground_window.h"
#include "testing/system_parts/skip.h"
#include "testing/xserver/x_server.h"

namespace hesk::platform::x11 {
namespace {

class X11ForegroundWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_xserver::XServer::available()) SKIP_WITHOUT_SYSTEM_PART("Xvfb is not installed (scripts/install-deps)");
    auto started = test_xserver::XServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    d = XOpenDisplay(server->display().c_str());
    ASSERT_NE(d, nullptr);
    auto opened = X11ForegroundWindow::open(server->display());
    ASSERT_TRUE(opened) << opened.error();
    source = std::move(*opened);
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }

  Window window(Window parent) {
    Window made = XCreateSimpleWindow(d, parent, 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(d, made);
    return made;
  }
  void name_process(Window w, unsigned long pid) {
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  void title(Window w, const char* name, const char* property, Atom type) {
    XChangeProperty(d, w, XInternAtom(d, property, False), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), static_cast<int>(std::strlen(name)));
  }
  void set_active(unsigned long w) {
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
  }
  void focus(Window w) {
    XSync(d, False);  // mapped before the focus is set
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }

  std::unique_ptr<test_xserver::XServer> server;
  Display* d = nullptr;
  std::shared_ptr<X11ForegroundWindow> source;
};

TEST_F(X11ForegroundWindowTest, TheWindowManagersActiveWindowComesFirst) {
  const Window browser = window(DefaultRootWindow(d));
  name_process(browser, 4100);
  title(browser, "Notes — Browser", "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
  const Window field = window(DefaultRootWindow(d));
  name_process(field, 4200);
  // The input focus elsewhere: the window manager's word holds.
  focus(field);
  set_active(browser);
  XSync(d, False);

  auto front = source->foreground_window();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->id, browser);
  EXPECT_EQ(front->process_id, std::optional<std::uint32_t>(4100));
  EXPECT_EQ(front->title, "Notes — Browser");
}

TEST_F(X11ForegroundWindowTest, WithoutAnActiveWindowTheFocusedClientInsideItsFrameAnswers) {
  // A frame of a window manager that keeps no active window, its client inside, and the focus on
  // a child of the client, on the frame itself, then nowhere.
  const Window frame = window(DefaultRootWindow(d));
  const Window client = window(frame);
  name_process(client, 4300);
  title(client, "Fields", "WM_NAME", XA_STRING);
  const Window inner = window(client);
  struct Case {
    const char* name;
    Window focused;
  };
  for (const Case& c : {Case{"a child of the client", inner}, Case{"the frame", frame}}) {
    SCOPED_TRACE(c.name);
    focus(c.focused);
    auto front = source->foreground_window();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->id, client);
    EXPECT_EQ(front->process_id, std::optional<std::uint32_t>(4300));
    EXPECT_EQ(front->title, "Fields");
  }
  focus(PointerRoot);
  EXPECT_EQ(source->foreground_window(), std::nullopt);
}

TEST_F(X11ForegroundWindowTest, AnActiveWindowThatIsGoneOrNamesNoProcess) {
  const Window unnamed = window(DefaultRootWindow(d));
  set_active(unnamed);
  XSync(d, False);
  auto front = source->foreground_window();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->process_id, std::nullopt);

  XDestroyWindow(d, unnamed);
  XSync(d, False);
  EXPECT_EQ(source->foreground_window(), std::nullopt) << "a window gone meanwhile is no answer";
  // The connection is still good for the next read.
  const Window named = window(DefaultRootWindow(d));
  name_process(named, 4400);
  set_active(named);
  XSync(d, False);
  ASSERT_TRUE(source->foreground_window());
  EXPECT_EQ(source->foreground_window()->process_id, std::optional<std::uint32_t>(4400));
}

}  // namespace
}  // namespace hesk::platform::x11
