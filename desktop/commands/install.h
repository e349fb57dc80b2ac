#pragma once
// Wiring of the dispatcher into the program: one call from the composition root, after the
// managed states are registered and before any window loads.

#include <memory>

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"
#include "desktop/shell/app_handle.h"

namespace hesk::commands {

// A dispatcher over `app` with every body bound so far.
std::shared_ptr<Dispatcher> make_dispatcher(const shell::AppHandle& app, const CommandServices& services);

// Makes that dispatcher the shell's command handler and returns it. The shell then keeps the
// dispatcher, which reaches the application only while its caller keeps the handle.
std::shared_ptr<const Dispatcher> install(const shell::AppHandle& app,
                                          const CommandServices& services = CommandServices::system());

}  // namespace hesk::commands
