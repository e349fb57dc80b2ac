#pragma once
// The local files the pages may load through the bridge (a meeting's audio for the player): the
// configuration's asset scope. Its one pattern form, "$LOCALDATA/<folder>/**", names the folder of
// the per-user data folder they may load from; of its files only the meetings' audio is served
// (the pages load nothing else from the disk), and the scope's own rules refuse the rest.

#include <optional>

#include "core/paths/folder_provider.h"
#include "desktop/config/app_config.h"
#include "desktop/config/local_asset_scope.h"

namespace hesk::app {

// None when the asset protocol is off, the scope is empty, a pattern has another form, or the
// data folder is unknown: then no local file is served at all. The one folder of the first
// pattern is the root; a configuration with several patterns is a build defect and gives none.
std::optional<config::LocalAssetScope> program_asset_scope(const config::SecurityConfig& security,
                                                           const core::FolderProvider& folders);

}  // namespace hesk::app
