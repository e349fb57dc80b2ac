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

support::Result<void> open_containing_folder(platform::UriOpener& opener, std::string_view path) {
  std::filesystem::path target{std::string(path)};
  std::error_code error;
  if (!std::filesystem::exists(target, error)) {
    return std::unexpected(std::string("downloaded file no longer exists"));
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto opened = opener.open(folder.string());
  if (!opened) return std::unexpected(fmt::format("couldn't open containing folder: {}", opened.error()));
  return {};
}

}  // namespace hesk::shell
