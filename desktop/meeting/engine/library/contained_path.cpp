/*
 * Decides containment on the resolved paths, so both must exist on disk.
 */
#include "desktop/meeting/engine/library/contained_path.h"

#include <algorithm>
#include <system_error>

namespace hesk::meeting {

namespace fs = std::filesystem;

std::optional<fs::path> resolve_inside_folder(const fs::path& root, const fs::path& path) {
  std::error_code error;
  fs::path resolved_root = fs::canonical(root, error);
  if (error) return std::nullopt;
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  // Compared by whole components: root /a/m does not contain /a/mx/f, as "m" and "mx" differ. An
  // empty `rest` means the path is the root itself.
  auto [root_end, rest] = std::mismatch(resolved_root.begin(), resolved_root.end(), resolved.begin(), resolved.end());
  if (root_end != resolved_root.end() || rest == resolved.end()) return std::nullopt;
  return resolved;
}

}  // namespace hesk::meeting
