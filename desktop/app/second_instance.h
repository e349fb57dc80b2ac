#pragma once
// What the running instance does when the program is launched again: the new launch's links go
// to the deep-link facility, and the main window comes to the front.

#include <string>
#include <vector>

#include "desktop/shell/app_handle.h"

namespace hesk::app {

// Shows, un-minimises and focuses the "main" window; a missing window or a failed step is
// passed over.
void show_main_window(platform::Shell& shell);

// Runs on the event-loop thread.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);

}  // namespace hesk::app
