#pragma once
// The program on a desktop: when DISPLAY or WAYLAND_DISPLAY is set and GTK opens the display,
// its windows are GTK windows holding web views; otherwise it serves them to a browser through
// the headless shell, as before.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop/app/desktop_app.h"
#include "desktop/app/startup.h"
#include "desktop/config/app_config.h"
#include "platform/shell/plugins.h"
#include "support/base/result.h"

namespace hesk::app {

// Set to "1", the program checks its main page once it has loaded and prints what it found:
// "probe page {json}" with the page's window label, the answer of a command it invoked, its
// origin and the number of probed runs its local storage counted (this one included), then
// "probe heard {json}" once an event the core emitted has reached the page's listener. For the
// tests of the real program on a display.
inline constexpr std::string_view kDesktopProbeVariable = "TOLVANE_DESKTOP_PROBE";

// Start at login as an XDG autostart entry for this program; none without a home folder.
std::shared_ptr<platform::Autostart> login_entry(const config::AppContext& context);

// The shell maker for start-up: the desktop shell where a display can be used, else
// headless_shell_maker(options). A launch that finds the program running hands over as there.
std::function<support::Result<std::optional<BuiltShell>>(config::AppContext)> program_shell_maker(
    DesktopOptions options);

}  // namespace hesk::app
