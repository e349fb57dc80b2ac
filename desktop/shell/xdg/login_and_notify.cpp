/*
 * Applies the start-at-login setting and sends desktop notifications through facilities borrowed
 * from the app's shell. Either facility may be null: for start-at-login that becomes an error
 * returned to the caller, for notifications only a logged warning. The set-up action loads the
 * preferences, hands their flag to the apply step and turns an error from it into a warning, so
 * its own caller is never told.
 */
#include "desktop/shell/xdg/login_and_notify.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include "core/prefs/prefs_file.h"
#include "support/log/log.h"

namespace hesk::shell {
support::Result<void> apply_launch_at_login(const AppHandle& app, bool wanted) {
  platform::Autostart* autostart = app.shell().autostart();
  if (!autostart) return std::unexpected(std::string("autostart manager unavailable"));
  // The state is read before anything is switched, so a repeated call leaves the entry alone, and
  // a failed read ends the call with the entry untouched.
  auto enabled = autostart->is_enabled();
  if (!enabled) return std::unexpected(fmt::format("read launch-at-login state: {}", enabled.error()));
  if (*enabled == wanted) return {};
  if (wanted) {
    if (auto done = autostart->enable(); !done) {
      return std::unexpected(fmt::format("enable launch-at-login: {}", done.error()));
    }
  } else if (auto done = autostart->disable(); !done) {
    return std::unexpected(fmt::format("disable launch-at-login: {}", done.error()));
  }
  support::log::info(kShellLog, fmt::format("[prefs] launch_at_login applied: {}", wanted));
  return {};
}

void sync_launch_at_login(const AppHandle& app, const core::FolderProvider& folders) {
  if (auto applied = apply_launch_at_login(app, core::load_prefs(folders).launch_at_login); !applied) {
    support::log::warn(kShellLog, fmt::format("[prefs] launch_at_login sync failed: {}", applied.error()));
  }
}

void send_os_notification(const AppHandle& app, const std::string& title, const std::string& body) {
  platform::Notifications* notifications = app.shell().notifications();
  if (!notifications) {
    support::log::warn(kShellLog, "[notify] plugin failed: the shell has no notifications");
    return;
  }
  if (auto sent = notifications->notify(title, body); !sent) {
    support::log::warn(kShellLog, fmt::format("[notify] plugin failed: {}", sent.error()));
    return;
  }
  support::log::info(kShellLog, fmt::format("[notify] plugin sent: {}", title));
}

}  // namespace hesk::shell
