#include "desktop/app/second_instance.h"

#include "desktop/shell/tray_menu.h"

namespace hesk::app {

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& arguments,
                        const std::string& /*working_folder*/) {
  if (platform::DeepLink* links = shell.deep_link()) links->handle_arguments(arguments);
  hesk::shell::show_main_window(shell);
  // Then: a sign-in callback link among the arguments delivers its token (the deep-link work).
}

}  // namespace hesk::app
