/*
 * Gives callers the registered environment or, failing that, one fallback built on first need and
 * shared afterwards; registration is looked up on each call, so a later one takes over.
 */
#include "desktop/shell/state/shell_environment.h"

#include "core/paths/system_folder_provider.h"

namespace hesk::shell {

std::shared_ptr<const ShellEnvironment> shell_environment(const AppHandle& app) {
  if (auto registered = app.try_state<ShellEnvironment>()) return registered;
  static const std::shared_ptr<const ShellEnvironment> fallback = [] {
    auto environment = std::make_shared<ShellEnvironment>();
    environment->folders = std::make_shared<core::SystemFolderProvider>(support::Env::process());
    return environment;
  }();
  return fallback;
}

}  // namespace hesk::shell
