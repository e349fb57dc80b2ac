#pragma once
// What the shell's dictation, status-bar and tray code reads from outside the process: the known
// folders (preferences, the status-bar position file), the environment switches and the HTTP
// services for backend requests. The program registers one as a managed state; code that finds
// none falls back to the system folders, the process environment and the real clock, so a
// missing registration never stops a dictation.

#include <memory>

#include "core/paths/folder_provider.h"
#include "desktop/shell/app_handle.h"
#include "support/base/env.h"
#include "support/http/client.h"

namespace hesk::shell {

struct ShellEnvironment {
  std::shared_ptr<const core::FolderProvider> folders;
  support::Env env = support::Env::process();
  support::http::HttpServices http;
};

// The registered environment, else the process-wide default described above.
std::shared_ptr<const ShellEnvironment> shell_environment(const AppHandle& app);

}  // namespace hesk::shell
