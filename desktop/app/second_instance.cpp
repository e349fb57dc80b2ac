#include "desktop/app/second_instance.h"

namespace hesk::app {

void show_main_window(platform::Shell& shell) {
  auto main = shell.window("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimise();
  (void)main->set_focus();
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& arguments,
                        const std::string& /*working_folder*/) {
  if (platform::DeepLink* links = shell.deep_link()) links->handle_arguments(arguments);
  show_main_window(shell);
  // Then: a sign-in callback link among the arguments delivers its token (the deep-link work).
}

}  // namespace hesk::app
