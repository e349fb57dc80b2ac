/*
 * Opens and closes X displays and keeps, for each open one, whether its connection broke and the
 * first protocol error since the last clear. Xlib's handlers serve the whole process, so they look
 * the display up in one map under a mutex: open_display() adds the entry, DisplayCloser removes
 * it, and a display not in the map goes to the handler that was set before.
 */
#include "platform/keyboard/linux/x11_display.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hesk::platform::x11 {
namespace {

// Xlib's handlers are process-wide; the state they keep is per display.
struct DisplayState {
  bool broken = false;
  int error = 0;
};

// Allocated once and never destroyed, as is the map below, so a handler that runs while static
// objects are torn down at exit still finds both.
std::mutex& state_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<Display*, DisplayState>& states() {
  static auto* map = new std::map<Display*, DisplayState>;
  return *map;
}

XErrorHandler previous_handler = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  {
    // The lock ends with this block, so the previous handler runs without it.
    std::lock_guard lock(state_mutex());
    auto found = states().find(display);
    if (found != states().end()) {
      if (found->second.error == 0) found->second.error = event->error_code;
      return 0;
    }
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

void mark_broken(Display* display, void*) {
  std::lock_guard lock(state_mutex());
  auto found = states().find(display);
  if (found != states().end()) found->second.broken = true;
}

XIOErrorHandler previous_io_handler = nullptr;

// Xlib's default prints and ends the process; for our displays the connection is only marked
// broken (the exit handler then returns as well).
int note_broken_connection(Display* display) {
  bool ours = false;
  {
    std::lock_guard lock(state_mutex());
    auto found = states().find(display);
    ours = found != states().end();
    if (ours) found->second.broken = true;
  }
  if (!ours && previous_io_handler) return previous_io_handler(display);
  return 0;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_handler = XSetErrorHandler(record_error);
    previous_io_handler = XSetIOErrorHandler(note_broken_connection);
  });
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  bool broken = false;
  {
    std::lock_guard lock(state_mutex());
    // Read before the erase, which drops the only record of the break.
    broken = states()[display].broken;
    states().erase(display);
  }
  // Closing a broken connection waits forever on Xlib's own locks; its memory is left behind.
  if (!broken) {
    XCloseDisplay(display);
    return;
  }
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(display);  // left on purpose, see above
#endif
}

support::Result<DisplayPtr> open_display(const std::string& name) {
  if (name.empty()) return std::unexpected(std::string("no X display: DISPLAY is not set"));
  static std::once_flag threads;
  // Has to run before the first display is opened, because displays are used from more than one
  // thread.
  std::call_once(threads, [] { XInitThreads(); });
  install_handlers();
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return std::unexpected("cannot open X display \"" + name + "\"");
  {
    std::lock_guard lock(state_mutex());
    states()[display] = {};
  }
  // Set after the entry exists, since mark_broken() only marks displays it finds in the map.
  XSetIOErrorExitHandler(display, mark_broken, nullptr);
  return DisplayPtr(display);
}

bool display_broken(Display* display) {
  std::lock_guard lock(state_mutex());
  auto found = states().find(display);
  return found != states().end() && found->second.broken;
}

void trap_errors(Display* display) {
  // Brings in the errors of earlier requests first, so that the clear below removes them and they
  // are not blamed on what follows.
  XSync(display, False);
  std::lock_guard lock(state_mutex());
  states()[display].error = 0;
}

int take_error(Display* display) {
  // Requests without a reply report errors late, so this waits for them. It has to stay before the
  // lock: XSync() can run record_error() on this thread, and that takes the same mutex.
  XSync(display, False);
  std::lock_guard lock(state_mutex());
  auto& state = states()[display];
  const int error = state.error;
  state.error = 0;
  return error;
}

}  // namespace hesk::platform::x11
