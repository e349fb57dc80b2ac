/*
 * Finds the backend executable this program may run. backend_candidates lists the places in order
 * of preference without touching the disk, and find_backend_executable walks that list, skipping
 * names that do not exist and asking untrusted_reason about the rest. The first candidate without
 * a fault wins; when none is left, not_found_text describes the same places to the user, so it has
 * to change together with the list.
 */
#include "desktop/backend_client/backend_search.h"

#include <fmt/format.h>

#include <system_error>

#include "desktop/backend_client/detail/file_trust.h"
#include "desktop/backend_client/log_target.h"
#include "support/base/result.h"
#include "support/log/log.h"

namespace hesk::backend_client {

namespace fs = std::filesystem;

std::vector<fs::path> backend_candidates(const fs::path& exe_path, const std::optional<fs::path>& working_folder) {
  const std::string name(kBackendExecutableName);
  std::vector<fs::path> candidates;
  fs::path folder = exe_path.parent_path();
  // Listed ahead of the loop so that a copy beside this program wins over the debug and release
  // folders; the loop's first round names it once more. From /opt/app/bin the loop visits
  // /opt/app/bin, /opt/app, /opt and /, which makes 1 + 4 * 3 = 13 candidates.
  candidates.push_back(folder / name);
  for (std::size_t level = 0; level < kBackendSearchFolders; ++level) {
    candidates.push_back(folder / "debug" / name);
    candidates.push_back(folder / "release" / name);
    candidates.push_back(folder / name);
    fs::path parent = folder.parent_path();
    // The root is its own parent, and a relative path such as "bin" has an empty one. Without this
    // check the root would be searched again up to the limit.
    if (parent == folder || parent.empty()) break;
    folder = std::move(parent);
  }
  if (working_folder) {
    candidates.push_back(*working_folder / "target" / "debug" / name);
    candidates.push_back(*working_folder / "target" / "release" / name);
  }
  return candidates;
}

std::string not_found_text(const fs::path& exe_path, const std::optional<fs::path>& working_folder) {
  std::string looked = fmt::format(
      "looked beside this program in {}, and in the debug and release folders there and in up to {} folders "
      "above it",
      exe_path.parent_path().string(), kBackendSearchFolders);
  if (working_folder) {
    looked += fmt::format(", and in target/debug and target/release under {}", working_folder->string());
  }
  return fmt::format(
      "{} binary not found — {}. The backend service is installed separately from Tolvane: install it so that its "
      "executable sits in one of these places, then start Tolvane again",
      kBackendExecutableName, looked);
}

std::optional<std::string> untrusted_reason(const fs::path& candidate, const hesk::core::FileOwner& owner) {
  if (auto fault = detail::untrusted_file(candidate, owner)) return fault;
  // The folders of the name and of the file it leads to: whoever may write there may swap it.
  if (auto fault = detail::untrusted_folder(candidate.parent_path(), owner)) return fault;
  // Follows each link on the way, so a link in a well-kept folder cannot lead to a file in a
  // folder that others may write to.
  std::error_code error;
  fs::path target = fs::canonical(candidate, error);
  if (error) return "its path cannot be resolved";
  // Compares spelling only: when the candidate's folder itself contains a link, the same folder is
  // just checked a second time.
  if (target.parent_path() != candidate.parent_path()) {
    if (auto fault = detail::untrusted_folder(target.parent_path(), owner)) return fault;
  }
  return std::nullopt;
}

support::Result<fs::path> find_backend_executable(const fs::path& exe_path,
                                                  const std::optional<fs::path>& working_folder,
                                                  const hesk::core::FileOwner& owner) {
  for (const fs::path& candidate : backend_candidates(exe_path, working_folder)) {
    std::error_code error;
    // Looks at the name itself, not at what it links to, so a dangling link counts as present and
    // is logged with a reason. A name whose status cannot be read counts as absent.
    if (!fs::exists(fs::symlink_status(candidate, error))) continue;
    auto fault = untrusted_reason(candidate, owner);
    if (!fault) return candidate;
    support::log::warn(kLogTarget, fmt::format("[backend] not running {}: {}", candidate.string(), *fault));
  }
  return std::unexpected(not_found_text(exe_path, working_folder));
}

}  // namespace hesk::backend_client
