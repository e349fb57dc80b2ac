#include "platform/focus/linux/x11_foreground_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <vector>

namespace hesk::platform::x11 {
namespace {

// How far the search for the client window below a window manager's frame goes down.
constexpr int kMaxFrameDepth = 4;

// The property's items of format 32 (Xlib hands them as longs); empty when it is missing.
std::vector<unsigned long> long_property(Display* d, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && actual == type) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::string text_property(Display* d, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 8 && actual == type) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data) XFree(data);
  return out;
}

bool names_process(Display* d, Window window) { return !long_property(d, window, "_NET_WM_PID", XA_CARDINAL).empty(); }

// The window's parent; None at the root or on error.
Window parent_of(Display* d, Window window) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, window, &root, &parent, &children, &count) == 0) return None;
  if (children) XFree(children);
  return parent == root ? None : parent;
}

// The first window at or below `window` that names its process: the application's own window
// inside a window manager's frame.
Window client_below(Display* d, Window window, int depth) {
  if (names_process(d, window)) return window;
  if (depth >= kMaxFrameDepth) return None;
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, window, &root, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = count; i > 0 && found == None; --i) found = client_below(d, children[i - 1], depth + 1);
  if (children) XFree(children);
  return found;
}

// The application window holding the input focus: the focus window or the nearest ancestor
// that names its process, else the client inside the focus window's top-level frame.
Window focused_client(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(d)) return None;
  Window top = focus;
  for (Window at = focus; at != None; at = parent_of(d, at)) {
    if (names_process(d, at)) return at;
    top = at;
  }
  return client_below(d, top, 0);
}

}  // namespace

support::Result<std::shared_ptr<X11ForegroundWindow>> X11ForegroundWindow::open(const std::string& display) {
  TRY_ASSIGN(DisplayPtr connection, open_display(display));
  return std::shared_ptr<X11ForegroundWindow>(new X11ForegroundWindow(std::move(connection)));
}

std::optional<ForegroundWindow> X11ForegroundWindow::foreground_window() {
  std::lock_guard lock(mutex_);
  Display* d = display_.get();
  if (display_broken(d)) return std::nullopt;
  // A window can go away between two reads; its errors are taken here, not printed.
  trap_errors(d);
  Window window = None;
  const auto active = long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active.front() != None) {
    window = static_cast<Window>(active.front());
  } else {
    window = focused_client(d);
  }
  ForegroundWindow out;
  out.id = window;
  if (window != None) {
    const auto pid = long_property(d, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid.empty() && pid.front() != 0) out.process_id = static_cast<std::uint32_t>(pid.front());
    out.title = text_property(d, window, "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    if (out.title.empty()) out.title = text_property(d, window, "WM_NAME", XA_STRING);
  }
  if (take_error(d) != 0 || window == None) return std::nullopt;
  return out;
}

}  // namespace hesk::platform::x11
