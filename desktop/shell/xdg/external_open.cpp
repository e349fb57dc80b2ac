#include "desktop/shell/xdg/external_open.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "support/base/text.h"

namespace hesk::shell {
namespace {

// Anything else (file:, javascript:, custom schemes) could run or reveal local things.
constexpr std::array<std::string_view, 3> kOpenablePrefixes = {"https://", "http://", "mailto:"};

}  // namespace

support::Result<void> open_external_url(platform::UriOpener& opener, std::string_view url) {
  std::string lower = support::to_ascii_lower(url);
  bool openable = false;
  for (std::string_view prefix : kOpenablePrefixes) openable = openable || std::string_view(lower).starts_with(prefix);
  if (!openable) return std::unexpected(fmt::format("refusing to open scheme: {}", url));
  auto opened = opener.open(url);
  if (!opened) return std::unexpected(fmt::format("failed to open: {}", opened.error()));
  return {};
}

support::Result<void> open_containing_folder(platform::UriOpener& opener, const std::filesystem::path& download_folder,
                                             std::string_view path) {
  const std::filesystem::path target{std::string(path)};
  std::error_code error;
  const auto status = std::filesystem::symlink_status(target, error);
  if (error || !std::filesystem::exists(status))
    return std::unexpected(std::string("downloaded file no longer exists"));
  // The file must be one the program could have saved: a plain file directly in the download
  // folder, named there without "..", and not a link to somewhere else.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(download_folder, error);
  const bool saved_there = !error && target.is_absolute() && status.type() == std::filesystem::file_type::regular &&
                           target.lexically_normal() == target && target.filename() != ".." &&
                           std::filesystem::weakly_canonical(target.parent_path(), error) == folder && !error;
  if (!saved_there) return std::unexpected(fmt::format("not a file saved to the download folder: {}", path));
  auto opened = opener.open(folder.string());
  if (!opened) return std::unexpected(fmt::format("couldn't open containing folder: {}", opened.error()));
  return {};
}

}  // namespace hesk::shell
