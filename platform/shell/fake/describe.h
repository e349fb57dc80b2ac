#pragma once
// Readable one-line forms of the shell's values, as the recording shell writes them into its log
// (and as tests write the entries they expect).

#include <string>

#include "platform/shell/geometry.h"
#include "platform/shell/monitor.h"
#include "platform/shell/tray.h"
#include "platform/shell/window.h"

namespace hesk::platform::fake {

// [tray_toggle "Start recording" disabled, -, show "Open Tolvane", "More" [x "X" checked]]
std::string describe(const Menu& menu);
// logical(810, 874) / physical(10, 20)
std::string describe(const Position& position);
// logical(300x142) / physical(600x284)
std::string describe(const Size& size);
// "Tolvane" at physical(0, 0) physical(1920x1080) scale 1.25
std::string describe(const Monitor& monitor);
// The address, the title, the geometry that is set and every flag that differs from an ordinary
// window: index.html "Tolvane Meeting" size=200x52 -decorations +always_on_top -visible
std::string describe(const WindowProperties& properties);

}  // namespace hesk::platform::fake
