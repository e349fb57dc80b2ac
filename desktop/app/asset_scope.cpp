#include "desktop/app/asset_scope.h"

#include <filesystem>
#include <string_view>

#include "desktop/meeting/model/meeting_paths.h"

namespace hesk::app {
namespace {

constexpr std::string_view kLocalDataPrefix = "$LOCALDATA/";
constexpr std::string_view kEverythingBelow = "/**";

}  // namespace

std::optional<config::LocalAssetScope> program_asset_scope(const config::SecurityConfig& security,
                                                           const core::FolderProvider& folders) {
  if (!security.asset_protocol_enabled || security.asset_protocol_scope.size() != 1) return std::nullopt;
  std::string_view pattern = security.asset_protocol_scope.front();
  if (!pattern.starts_with(kLocalDataPrefix) || !pattern.ends_with(kEverythingBelow)) return std::nullopt;
  pattern.remove_prefix(kLocalDataPrefix.size());
  pattern.remove_suffix(kEverythingBelow.size());
  // One plain folder name: anything that could climb or widen the root is no scope.
  if (pattern.empty() || pattern == "." || pattern == ".." ||
      pattern.find_first_of("/*?[\\") != std::string_view::npos) {
    return std::nullopt;
  }
  // The data folder as the app-data folder finds it, but never the temporary folder's stand-in.
  std::optional<std::filesystem::path> local = folders.local_app_data();
  if (!local) {
    if (auto profile = folders.profile()) local = *profile / ".local/share";
  }
  if (!local || !local->is_absolute()) return std::nullopt;
  return config::LocalAssetScope(*local / std::string(pattern), meeting::meeting_audio_asset_patterns());
}

}  // namespace hesk::app
