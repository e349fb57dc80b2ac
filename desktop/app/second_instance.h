#pragma once
// What the running instance does when the program is launched again: the new launch's links go
// to the deep-link facility, and the main window comes to the front.

#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace hesk::app {

// Runs on the event-loop thread. It takes the shell, not the application handle: the shell
// keeps this handler, and a handler holding the handle would keep the shell alive through itself.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& arguments,
                        const std::string& working_folder);

}  // namespace hesk::app
