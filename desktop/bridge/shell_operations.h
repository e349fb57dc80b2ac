#pragma once
// The shell's built-in operations that pages call through the bridge (`call("area:name")`),
// answered from any platform::Shell: window reads and the few changes the capability table
// grants, monitors and the pointer, the program's identity, notifications, the self-update
// steps, restart, start at login and the links the program was started with. The capability
// check has already run when a call gets here.
//
// An operation this table does not know, or whose facility the shell lacks, is left to the
// bridge, which answers "Command <area:name> not found".

#include <string>

#include "platform/shell/command.h"
#include "platform/shell/shell.h"

namespace hesk::bridge {

// What "app:name", "app:version" and "app:identifier" answer.
struct ShellIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// The shell's own event of a running download, sent to the window that asked for it.
inline constexpr std::string_view kDownloadProgressEvent = "updater://download-progress";

// `shell` must outlive the handler and every download it starts.
platform::CommandHandler shell_operations(platform::Shell& shell, ShellIdentity identity);

}  // namespace hesk::bridge
