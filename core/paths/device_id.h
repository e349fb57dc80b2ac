#pragma once
// The installation's persistent identifier, sent with diagnostics, crash reports and backend
// requests.

#include <string>

#include "core/paths/folder_provider.h"

namespace hesk::core {

// Reads "device_id" in the application data folder; its trimmed text is the identifier when it
// has the UUID form. A missing file, or one holding anything else, gets a fresh version-4 UUID,
// which is stored (best effort) and returned; an unusable file is kept beside it first
// ("device_id.corrupt-<time>"). Never fails: when the file cannot be written, each call answers
// another fresh identifier.
std::string load_device_id(const FolderProvider& folders);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid_v4();

}  // namespace hesk::core
