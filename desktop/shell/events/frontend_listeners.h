#pragma once
// The core's listeners on the shell's event bus for what the front end and the deep-link facility
// publish: links opened while the program runs, the status-bar page's "frontend-ready", and the
// live-meeting view's stop. Registered once at set-up; they stay for the life of the process and
// return at once.

#include <vector>

#include "desktop/shell/app_handle.h"
#include "platform/shell/events.h"

namespace hesk::shell {

// "deep-link://new-url": a sign-in callback among the opened links delivers its token.
platform::ListenerId register_deep_link_listener(const AppHandle& app);
// "frontend-ready", then "meeting/request-stop"; gives their ids in that order.
std::vector<platform::ListenerId> register_frontend_listeners(const AppHandle& app);

}  // namespace hesk::shell
