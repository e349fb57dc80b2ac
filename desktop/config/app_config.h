#pragma once
// The program's fixed application configuration and the context the shell is started with.
// Every value here is compiled in; nothing is read from disk or the environment.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/config/asset_table.h"
#include "desktop/config/capabilities.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::config {

// Window settings by the names the shell's window options use.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  // macOS only; nothing changes elsewhere.
  bool hidden_title = false;
  std::string title_bar_style = "visible";
  std::optional<std::string> theme;  // none: follows the system
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> parent;
  std::optional<std::string> data_directory;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;      // none: pages carry no policy
  std::optional<std::string> dev_content_security_policy;  // none as well
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;  // path patterns
};

struct DevServerUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildConfig {
  DevServerUrl dev_url;
  std::string frontend_dist;  // relative to the configuration's folder
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin name to its settings object, in name order.
  std::vector<std::pair<std::string, support::json::Value>> plugins;

  const support::json::Value* plugin(std::string_view name) const;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; no leading zeros in the numbers.
support::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string crate_name;
  std::string authors;
};

inline constexpr int kIconSide = 16;
using RgbaIcon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

struct AppContext {
  AppConfig config;
  AssetTable assets;
  RgbaIcon default_window_icon{};
  PackageInfo package_info;
  Capabilities capabilities;
};

// The program's configuration, identity to plugins.
AppConfig app_config();

PackageInfo package_info();

// Fills the configuration, the package information and the capability table, then attaches the
// asset table and the default window icon. Reads nothing and has no side effects; a fixed value
// that fails to parse is a build defect and panics.
AppContext build_app_context(AssetTable assets);

}  // namespace hesk::config
