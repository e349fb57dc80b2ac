// The user's user-dirs.dirs, read for the Downloads folder that saved recordings go to. What it
// names is an absolute folder, inside the home folder when the line said "$HOME", and never the
// home folder itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "desktop/shell/xdg/downloads.h"
#include "fuzz/fuzz_support.h"

FUZZ_ENTRY(user_dirs)(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path home = "/home/fuzz";
  const std::string_view text = tolvane_fuzz::as_text(data, size);
  const auto folder = hesk::shell::user_dirs_download_entry(text, home);
  if (!folder) return 0;
  FUZZ_CHECK(folder->is_absolute());
  FUZZ_CHECK(folder->lexically_normal() != home.lexically_normal());
  FUZZ_CHECK(text.find("XDG_DOWNLOAD_DIR") != std::string_view::npos);
  return 0;
}
