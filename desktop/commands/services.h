#pragma once
// What the bound command bodies need beyond the application handle.

#include <memory>

#include "core/paths/folder_provider.h"
#include "platform/uri/uri_opener.h"
#include "support/base/env.h"

namespace hesk::commands {

struct CommandServices {
  std::shared_ptr<const core::FolderProvider> folders;  // app data, home and Downloads
  support::Env env = support::Env::process();
  std::shared_ptr<platform::UriOpener> opener;  // links, folders and settings pages

  // The running system's: its folders, the process environment and xdg-open.
  static CommandServices system();
};

}  // namespace hesk::commands
