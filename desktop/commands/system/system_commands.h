#pragma once
// Bodies of the permission, system and endpoint commands that need only the shell utilities and
// the backend state: settings pages, outside links, the device id, the host name and the
// backend's address.

#include "desktop/commands/dispatcher.h"
#include "desktop/commands/services.h"

namespace hesk::commands {

inline constexpr std::string_view kMicrophoneSettingsUri = "ms-settings:privacy-microphone";

void bind_system_commands(Dispatcher& dispatcher, const CommandServices& services);

// The three permission requests: each opens its settings page (the general privacy page for
// accessibility and input monitoring, the microphone page for the microphone; a page that does not
// open is ignored) and then answers what `snapshot`, the body of get_snapshot, answers. Bound by
// the app-state commands, which own the snapshot.
void bind_permission_requests(Dispatcher& dispatcher, const CommandServices& services, CommandBody snapshot);

// HOSTNAME, else COMPUTERNAME (each counts when set and valid text, empty included), else the
// machine's own name (a login shell keeps HOSTNAME to itself, so a program seldom sees it), else
// "desktop".
std::string host_name(const support::Env& env, platform::SystemStats* machine);

}  // namespace hesk::commands
