#pragma once
// The preferences file "desktop_prefs.json" in the application data folder. Reads never fail
// and never change the file; only a save replaces it, atomically.

#include <filesystem>

#include "core/paths/folder_provider.h"
#include "core/prefs/desktop_prefs.h"
#include "support/base/result.h"

namespace hesk::core {

std::filesystem::path prefs_path(const FolderProvider& folders);

// Reads the file afresh. A missing, unreadable, non-UTF-8 or undecodable file gives the
// defaults; retired dictation routes are upgraded in the answer (not in the file).
DesktopPrefs load_prefs(const FolderProvider& folders);

// Creates the folder if needed and replaces the file through "desktop_prefs.json.tmp".
// Errors: "create data dir: …", "serialize prefs: …", "write prefs tmp: …",
// "rename prefs tmp: …".
support::Result<void> save_prefs(const FolderProvider& folders, const DesktopPrefs& prefs);

// An error of save_prefs as the sentence a page shows the user: "Your preferences could not be
// saved: {the system's reason}." (the step it failed in is for the log).
std::string prefs_not_saved_sentence(std::string_view save_error);

}  // namespace hesk::core
