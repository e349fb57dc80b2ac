#pragma once
// Application icons on a freedesktop system: the desktop entry that starts the executable names
// an icon, and the hicolor theme (the one every icon theme falls back to) or the pixmaps folder
// holds its PNG image. The user's own theme is not consulted: finding it needs the desktop's
// settings, and hicolor is where applications install their icons.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/icons/icon_reader.h"
#include "support/base/env.h"

namespace hesk::platform {

// The folders desktop entries and icons are looked for in, most important first:
// $XDG_DATA_HOME (else ~/.local/share), then $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share).
std::vector<std::filesystem::path> xdg_data_dirs(const support::Env& env);

struct DesktopEntry {
  std::string exec;  // the Exec key's program, quotes removed
  std::optional<std::string> try_exec;
  std::optional<std::string> icon;
};

// The keys of the "[Desktop Entry]" group that matter here; none when the text has no such group
// or no Exec key.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

class DesktopEntryIconReader final : public IconReader {
 public:
  explicit DesktopEntryIconReader(support::Env env);

  // The largest hicolor PNG of the first desktop entry whose Exec or TryExec program is the
  // executable (by path, or by file name when the entry names no folder), or whose file name is
  // the executable's name. Errors name what was missing.
  support::Result<std::string> read_icon_png(const std::filesystem::path& executable) override;

 private:
  support::Env env_;
};

}  // namespace hesk::platform
