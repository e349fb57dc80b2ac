#pragma once
// The installation's persistent identifier, sent with diagnostics, crash reports and backend
// requests.

#include <string>

#include "core/paths/folder_provider.h"

namespace hesk::core {

// Reads "device_id" in the application data folder; any non-empty trimmed text there is the
// identifier, unchecked. A missing, empty, whitespace-only or non-UTF-8 file gets a fresh
// version-4 UUID, which is stored (best effort) and returned. Never fails: when the file cannot
// be written, each call answers another fresh identifier.
std::string load_device_id(const FolderProvider& folders);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace hesk::core
