/*
 * Brings up one X server inside a window of another, runs openbox on the inner one, and lets a
 * test press keys and follow windows there. start() builds the parts in dependency order, and the
 * destructor takes them down in reverse. Key presses enter at the outer server, while window state
 * is read from properties on the inner server's root window and on its clients. Waiting methods
 * share wait_on_root, which checks a predicate again whenever the root's properties change; that
 * works because start() selects those events on the connection in display_.
 */
#include "testing/xserver/nested_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/process/command.h"
#include "testing/xserver/xtest_typist.h"

namespace test_xserver {
namespace {

constexpr const char* kWindowManager = "/usr/bin/openbox";

// The class holds its connection as void*, which keeps Xlib's types out of the header; Xlib calls
// here cast it back.
Display* connection_of(void* d) { return static_cast<Display*>(d); }

// One window's CARDINAL or WINDOW property of 32-bit items.
std::vector<unsigned long> long_property(Display* d, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The length 4096 counts 32-bit units, so at most 4096 items are read. A missing property, or
  // one of another type, yields no items and so an empty vector. Xlib hands format 32 items over
  // as longs, even where a long has 64 bits, hence the cast to unsigned long below.
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string title_of(Display* d, Window window) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Here 1024 units of 32 bits cap the title at 4096 bytes. With format 8 the count is in bytes,
  // so it serves directly as the string's length.
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

// Waits, on the root window's property changes, until `done` holds or the guard ends.
bool wait_on_root(Display* d, const std::function<bool()>& done, std::chrono::seconds guard = NestedDesktop::kGuard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  for (;;) {
    if (done()) return true;
    // The events only serve as wake-ups and are thrown away, so the predicate runs again after the
    // draining: a change whose event was just discarded is then seen without waiting for another.
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
    }
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    // The cast truncates to whole milliseconds, so with less than one left the wait ends as
    // failed.
    if (left <= 0) return false;
    pollfd connection{ConnectionNumber(d), POLLIN, 0};
    ::poll(&connection, 1, static_cast<int>(left));  // wakes on the next property change
  }
}

}  // namespace

std::optional<std::string> NestedDesktop::unavailable_reason() {
  if (!XServer::nested_available()) return std::string("Xvfb or Xephyr is not installed (scripts/install-deps)");
  if (::access(kWindowManager, X_OK) != 0) return std::string("openbox is not installed (scripts/install-deps)");
  return std::nullopt;
}

support::Result<std::unique_ptr<NestedDesktop>> NestedDesktop::start() {
  if (auto reason = unavailable_reason()) return std::unexpected(*reason);
  // From here on an early return destroys the half-built desktop, whose destructor copes with
  // parts that never started.
  std::unique_ptr<NestedDesktop> desktop(new NestedDesktop());
  TRY_ASSIGN(desktop->outer_, XServer::start());
  TRY_ASSIGN(desktop->inner_, XServer::start_nested(desktop->outer_->display()));
  {
    // The outer server has no window manager: its keyboard goes to the window under the
    // pointer, which is the nested server's.
    Display* outer = XOpenDisplay(desktop->outer_->display().c_str());
    if (outer == nullptr) return std::unexpected(std::string("the outer server does not answer"));
    // Screen -1 means the one the pointer is already on, and a delay of 0 moves it at once. The
    // point must lie inside the nested server's window, or keys would go elsewhere. XSync has the
    // server process the move before the connection closes.
    XTestFakeMotionEvent(outer, -1, 512, 384, 0);
    XSync(outer, False);
    XCloseDisplay(outer);
  }
  desktop->display_ = XOpenDisplay(desktop->display().c_str());
  if (desktop->display_ == nullptr) return std::unexpected(std::string("the nested server does not answer"));
  Display* d = connection_of(desktop->display_);
  // Selected and synced before the window manager starts, so that none of its property changes on
  // the root goes unreported; wait_on_root would otherwise sleep through them.
  XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  XSync(d, False);

  // The manager sees just the three variables set here, and a home directory that does not exist
  // keeps a user's own openbox settings out of the test.
  support::process::Command manager(kWindowManager);
  manager.arg("--sm-disable")
      .env_clear()
      .env("PATH", "/usr/local/bin:/usr/bin:/bin")
      .env("HOME", "/nonexistent")
      .env("DISPLAY", desktop->display())
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  TRY_ASSIGN(desktop->window_manager_, support::process::spawn(manager));
  TRY(desktop->window_manager_ready());
  return desktop;
}

support::Result<void> NestedDesktop::window_manager_ready() {
  Display* d = connection_of(display_);
  // A window manager following the EWMH convention sets this property on the root to announce
  // itself, so a non-empty value means it is running.
  const bool ready = wait_on_root(
      d, [d] { return !long_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); });
  if (!ready) return std::unexpected(std::string("the window manager did not take the nested desktop"));
  return {};
}

void NestedDesktop::key(unsigned long keysym, bool press) {
  XTestTypist outer(outer_display());
  // The lock state is matched on a press alone, before the key is sent; a release passes straight
  // through. With Caps Lock on inside and off outside, the outer lock is switched on first.
  if (press) {
    // Xephyr matches its lock keys to the outer server's with every key it is handed, pressing
    // them itself where the two differ; a program that put its own Caps Lock back (or a test
    // that set it) would see a press nobody made. So the outer one follows the nested one.
    XTestTypist inner(display());
    outer.lock_modifiers(LockMask, (inner.locked_modifiers() & LockMask) != 0);
  }
  outer.key(keysym, press);
}

bool NestedDesktop::wait_for(const std::function<bool()>& done, std::chrono::seconds guard) {
  return wait_on_root(connection_of(display_), done, guard);
}

std::vector<ManagedWindow> NestedDesktop::managed_windows() const {
  Display* d = connection_of(display_);
  std::vector<ManagedWindow> out;
  for (unsigned long id : long_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
    ManagedWindow window;
    window.id = id;
    auto pid = long_property(d, id, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty()) window.pid = static_cast<int>(pid.front());
    XWindowAttributes attributes;
    // A window whose attributes cannot be read, such as one closed since the list was fetched, is
    // left out.
    if (XGetWindowAttributes(d, id, &attributes) == 0) continue;
    window.width = attributes.width;
    window.height = attributes.height;
    window.title = title_of(d, id);
    out.push_back(std::move(window));
  }
  return out;
}

unsigned long NestedDesktop::active_window() const {
  Display* d = connection_of(display_);
  auto active = long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // The property may be absent or hold 0 when nothing is active; both give 0.
  return active.empty() ? 0 : active.front();
}

int NestedDesktop::active_pid() const {
  const unsigned long active = active_window();
  if (active == 0) return 0;
  Display* d = connection_of(display_);
  auto pid = long_property(d, active, "_NET_WM_PID", XA_CARDINAL);
  return pid.empty() ? 0 : static_cast<int>(pid.front());
}

support::Result<unsigned long> NestedDesktop::managed_window_of(int pid, std::chrono::seconds guard) {
  Display* d = connection_of(display_);
  std::optional<unsigned long> target;
  const bool managed = wait_on_root(
      d,
      [&] {
        // The stacking list runs from bottom to top and `!target` keeps the first match: for pids
        // 10, 20, 20 and a wanted 20, the second entry wins. The id found is kept outside the
        // predicate, so no second lookup can disagree with it.
        for (const ManagedWindow& window : managed_windows()) {
          if (window.pid == pid && !target) target = window.id;
        }
        return target.has_value();
      },
      guard);
  if (!managed) return std::unexpected("no window of process " + std::to_string(pid) + " is managed");
  return *target;
}

support::Result<void> NestedDesktop::activate(int pid) {
  Display* d = connection_of(display_);
  TRY_ASSIGN(const unsigned long target, managed_window_of(pid));
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = target;
  message.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = 2;  // from a pager: the window manager obeys without second thoughts
  message.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the substructure masks, because that is where a
  // window manager listens for such requests.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XSync(d, False);
  // The test compares processes, not windows, so any active window of `pid` satisfies it. The
  // search above has its own guard, so a call can take about two guards before it fails.
  if (!wait_on_root(d, [&] { return active_pid() == pid; })) {
    return std::unexpected("the window of process " + std::to_string(pid) + " did not become active");
  }
  return {};
}

// The order matters: the window manager and this connection are clients of the inner server, and
// the inner server is itself a client of the outer one, so each goes before the server it depends
// on.
NestedDesktop::~NestedDesktop() {
  if (window_manager_) {
    (void)window_manager_->kill_tree();
    (void)window_manager_->wait_until(std::chrono::steady_clock::now() + kGuard);
  }
  if (display_) XCloseDisplay(connection_of(display_));
  inner_.reset();
  outer_.reset();
}

}  // namespace test_xserver
