#include "desktop/shell/xdg/xdg_opener.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "support/base/text.h"
#include "support/log/log.h"
#include "support/process/child.h"

namespace hesk::shell {
XdgOpener::XdgOpener(std::string program, std::shared_ptr<support::Clock> clock)
    : program_(std::move(program)), clock_(std::move(clock)) {}

support::Result<void> XdgOpener::open(std::string_view uri) {
  if (support::to_ascii_lower(uri).starts_with(kWindowsSettingsScheme)) {
    support::log::debug(kShellLog, fmt::format("[open] no settings page on this system for {}", uri));
    return {};
  }
  support::process::Command command(program_);
  command
      .arg(std::string(uri))
      // What it opens is the user's program, which lives on after this one and writes
      // the user's files as they set.
      .outlive_parent()
      .keep_umask()
      .stdin_mode(support::process::Stdio::Null)
      .stdout_mode(support::process::Stdio::Null)
      .stderr_mode(support::process::Stdio::Null);
  TRY(support::process::spawn(command, clock_));
  // The child is let go here; the process library's reaper collects its exit.
  return {};
}

}  // namespace hesk::shell
