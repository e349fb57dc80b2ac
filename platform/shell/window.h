#pragma once
// Windows of the web front end, known by label ("main", "status-bar", "meeting-pill"). A window
// can go away at any time (closed by the user or from outside), so a handle is only a reference:
// once its window is gone every operation on it fails with a text, and looking the label up
// again gives none (or a newer window built under the same label, which old handles never reach).

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/shell/geometry.h"
#include "platform/shell/monitor.h"
#include "support/base/result.h"

namespace hesk::platform {

// Everything a window is created with. The defaults are those of an ordinary application window:
// framed, shadowed, resizable, shown and focused.
struct WindowProperties {
  std::string label;
  std::string url;  // page address relative to the front end's origin, "index.html?view=…#…"
  std::string title;
  std::optional<LogicalSize> inner_size;      // none: the shell's default size
  std::optional<LogicalPosition> position;    // none: the system places the window
  std::optional<LogicalSize> min_inner_size;  // none: no lower bound
  bool resizable = true;
  bool decorations = true;  // system title bar and frame
  bool shadow = true;
  bool transparent = false;  // window and page background both
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool focused = true;  // takes the keyboard focus (window and page) when created
  bool visible = true;
  friend bool operator==(const WindowProperties&, const WindowProperties&) = default;
};

// Value type that spells out a window's properties at the call site.
class WindowBuilder {
 public:
  WindowBuilder(std::string label, std::string url) {
    properties_.label = std::move(label);
    properties_.url = std::move(url);
  }

  WindowBuilder& title(std::string text) {
    properties_.title = std::move(text);
    return *this;
  }
  WindowBuilder& inner_size(double width, double height) {
    properties_.inner_size = LogicalSize{width, height};
    return *this;
  }
  WindowBuilder& position(double x, double y) {
    properties_.position = LogicalPosition{x, y};
    return *this;
  }
  WindowBuilder& min_inner_size(double width, double height) {
    properties_.min_inner_size = LogicalSize{width, height};
    return *this;
  }
  WindowBuilder& resizable(bool on) {
    properties_.resizable = on;
    return *this;
  }
  WindowBuilder& decorations(bool on) {
    properties_.decorations = on;
    return *this;
  }
  WindowBuilder& shadow(bool on) {
    properties_.shadow = on;
    return *this;
  }
  WindowBuilder& transparent(bool on) {
    properties_.transparent = on;
    return *this;
  }
  WindowBuilder& always_on_top(bool on) {
    properties_.always_on_top = on;
    return *this;
  }
  WindowBuilder& visible_on_all_workspaces(bool on) {
    properties_.visible_on_all_workspaces = on;
    return *this;
  }
  WindowBuilder& skip_taskbar(bool on) {
    properties_.skip_taskbar = on;
    return *this;
  }
  WindowBuilder& focused(bool on) {
    properties_.focused = on;
    return *this;
  }
  WindowBuilder& visible(bool on) {
    properties_.visible = on;
    return *this;
  }

  const WindowProperties& properties() const { return properties_; }

 private:
  WindowProperties properties_;
};

// A close about to happen (the user's close button, or close()); a handler may keep the window.
class CloseRequest {
 public:
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

using CloseRequestedHandler = std::function<void(CloseRequest&)>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // False once the window has gone; lets a caller tell "it vanished" from other failures.
  virtual bool is_open() const = 0;

  virtual support::Result<void> show() = 0;
  virtual support::Result<void> hide() = 0;
  virtual support::Result<void> minimise() = 0;
  virtual support::Result<void> unminimise() = 0;
  virtual support::Result<void> set_focus() = 0;

  virtual support::Result<bool> is_visible() = 0;
  virtual support::Result<bool> is_minimised() = 0;
  virtual support::Result<bool> is_focused() = 0;
  virtual support::Result<bool> is_fullscreen() = 0;
  virtual support::Result<void> set_fullscreen(bool on) = 0;

  virtual support::Result<void> set_always_on_top(bool on) = 0;
  virtual support::Result<void> set_visible_on_all_workspaces(bool on) = 0;
  // true: clicks pass through to whatever lies below.
  virtual support::Result<void> set_ignore_cursor_events(bool ignore) = 0;

  virtual support::Result<double> scale_factor() = 0;
  // Geometry reads are physical, as the windowing system reports them.
  virtual support::Result<PhysicalPosition> outer_position() = 0;
  virtual support::Result<PhysicalSize> inner_size() = 0;
  virtual support::Result<PhysicalSize> outer_size() = 0;
  // Moves the outer top-left corner.
  virtual support::Result<void> set_position(Position position) = 0;
  // Sets the inner (page) size.
  virtual support::Result<void> set_size(Size size) = 0;
  // None when the system cannot tell which monitor the window is on.
  virtual support::Result<std::optional<Monitor>> current_monitor() = 0;

  // The page's address as the web view resolved it.
  virtual support::Result<std::string> url() = 0;
  // Starts a drag of the window by the mouse button now held down.
  virtual support::Result<void> start_dragging() = 0;

  // Asks the window to close, as its close button does: close-requested handlers run first and
  // may keep it open (which is not a failure).
  virtual support::Result<void> close() = 0;
  // Adds a handler for close requests; handlers run in the order added, all of them, on the
  // shell's event-loop thread.
  virtual support::Result<void> on_close_requested(CloseRequestedHandler handler) = 0;
};

}  // namespace hesk::platform
