#include "desktop/shell/xdg/xdg_opener.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "platform/programs/linux/path_program_launcher.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::shell {
XdgOpener::XdgOpener(std::string program, std::shared_ptr<support::Clock> clock)
    : program_(std::move(program)), clock_(std::move(clock)) {}

support::Result<void> XdgOpener::open(std::string_view uri) {
  if (support::to_ascii_lower(uri).starts_with(kWindowsSettingsScheme)) {
    support::log::debug(kShellLog, fmt::format("[open] no settings page on this system for {}", uri));
    return {};
  }
  // What it opens is the user's program; an opener that found none says so by its exit code.
  return platform::start_for_user_watched(program_, {std::string(uri)}, platform::kEarlyFailureWindow, clock_);
}

}  // namespace hesk::shell
