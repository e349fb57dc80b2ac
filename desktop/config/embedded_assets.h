#pragma once
// The front end built into this program (library hesk_desktop_assets, generated at build time).
// A build without the front end carries an empty table.

#include "desktop/config/asset_table.h"

namespace hesk::config {

AssetTable embedded_assets();

}  // namespace hesk::config
