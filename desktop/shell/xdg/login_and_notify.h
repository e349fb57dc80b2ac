#pragma once
// The two shell facilities the program switches from its own code: start at login and desktop
// notifications.

#include <string>

#include "core/paths/folder_provider.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::shell {

// Brings the shell's start-at-login entry in line with `wanted`; nothing changes (and nothing is
// logged) when it already is. Errors: "autostart manager unavailable", "read launch-at-login
// state: {}", "enable launch-at-login: {}", "disable launch-at-login: {}".
support::Result<void> apply_launch_at_login(const AppHandle& app, bool wanted);

// The set-up action: applies the saved preference, logging a failure as a warning.
void sync_launch_at_login(const AppHandle& app, const core::FolderProvider& folders);

// Shows a desktop notification; the outcome is logged, never returned.
void send_os_notification(const AppHandle& app, const std::string& title, const std::string& body);

}  // namespace hesk::shell
