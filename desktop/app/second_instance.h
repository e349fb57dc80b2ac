#pragma once
// What the running instance does when the program is launched again: the new launch's links go
// to the deep-link facility, the main window comes to the front, and a sign-in callback link
// among the arguments delivers its token.

#include <string>
#include <vector>

#include "desktop/shell/app_handle.h"

namespace hesk::app {

// Runs on the event-loop thread.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);

}  // namespace hesk::app
