/*
 * Passes a repeated launch's arguments to two consumers, showing the main window in between.
 */
#include "desktop/app/second_instance.h"

#include "desktop/shell/state/enterprise_token.h"
#include "desktop/shell/tray/tray_menu.h"

namespace hesk::app {

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& /*working_folder*/) {
  // Null when the shell has no deep-link facility; the later steps still run.
  if (platform::DeepLink* links = app.shell().deep_link()) links->handle_arguments(arguments);
  hesk::shell::show_main_window(app.shell());
  hesk::shell::handle_auth_callback_urls(app, arguments);
}

}  // namespace hesk::app
