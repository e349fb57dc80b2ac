#pragma once
// Opening an X display for the platform implementations, with what Xlib leaves process-wide made
// safe: a broken connection marks the display dead instead of ending the process, and protocol
// errors on our displays are recorded for the caller to check instead of printed and fatal.

#include <memory>
#include <string>

#include "support/base/result.h"

// Xlib's display type, declared here so that headers using it need not include Xlib, whose macros
// (None, Status, Bool) clash with ordinary names.
struct _XDisplay;

namespace hesk::platform::x11 {

using Display = ::_XDisplay;

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// `name` is the DISPLAY value; empty means none is set. The error says which display could not be
// opened and why.
support::Result<DisplayPtr> open_display(const std::string& name);

// True once the connection to the server broke; every later call on it is pointless.
bool display_broken(Display* display);

// Starts recording protocol errors of `display`; take_error() syncs and answers the first error
// code since then (0: none) and clears it.
void trap_errors(Display* display);
int take_error(Display* display);

}  // namespace hesk::platform::x11
