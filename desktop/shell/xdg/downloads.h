#pragma once
// Where files the user saves from the program go: a free name in the user's Downloads folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths/folder_provider.h"
#include "support/base/env.h"
#include "support/base/result.h"

namespace hesk::shell {

inline constexpr std::string_view kDefaultDownloadName = "hesk-recording.wav";
// Numbered variants tried when a name is taken, before the "-copy" name.
inline constexpr int kFirstNumberedVariant = 2;
inline constexpr int kLastNumberedVariant = 999;

// The user's Downloads folder: the XDG_DOWNLOAD_DIR entry of user-dirs.dirs (in XDG_CONFIG_HOME,
// else ~/.config), else ~/Downloads when it is a folder; none without either. The entry's folder
// need not exist yet.
std::optional<std::filesystem::path> downloads_folder(const core::FolderProvider& folders, const support::Env& env);

// The Downloads folder a user-dirs.dirs text names: the last `XDG_DOWNLOAD_DIR="$HOME/…"` or
// `XDG_DOWNLOAD_DIR="/…"` line. None when no line names one, or when it is the home folder
// itself, which means "not used".
std::optional<std::filesystem::path> user_dirs_download_entry(std::string_view file_text,
                                                              const std::filesystem::path& home);

// The folder saves go to: Downloads, else the home folder. "Downloads folder not found" when
// neither is known.
support::Result<std::filesystem::path> download_folder(const core::FolderProvider& folders, const support::Env& env);

// The suggested name made safe: characters that file names on other systems reserve and control
// characters become "-", white space and then dots are trimmed from both ends, an empty result
// is kDefaultDownloadName; with `wav` a name not ending in ".wav" (any case) gets it appended.
std::string download_file_name(std::string_view suggested, bool wav);

// `file_name` in `folder`, or when that is taken the first free "{stem}-{n}.{ext}" for n from 2
// to 999, else "{stem}-copy.{ext}" unchecked. Creates nothing.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& file_name);

// The path a recording saved under `suggested` goes to (the ".wav" rule applied); the caller
// creates the folder and writes the file.
support::Result<std::filesystem::path> save_to_downloads(const core::FolderProvider& folders, const support::Env& env,
                                                         std::string_view suggested);

}  // namespace hesk::shell
