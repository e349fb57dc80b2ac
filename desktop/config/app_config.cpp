/*
 * Builds, from compiled-in values, the configuration and package information the desktop shell
 * starts with. build_app_context gathers the results of app_config, package_info and two helpers
 * declared elsewhere, and adds the asset table its caller hands in. The version constant takes two
 * paths: app_config keeps it as text, while package_info runs it through parse_semver and panics
 * if that fails. The parser reports bad input as an error result, so other callers can handle it
 * themselves.
 */
#include "desktop/config/app_config.h"

#include <charconv>
#include <utility>

#include "core/app_version.h"
#include "desktop/config/default_icon.h"
#include "support/base/panic.h"

namespace hesk::config {
namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

// The one version of the program; crash reports and diagnostics carry the same constant.
constexpr std::string_view kVersion = core::kHeskVersion;

// The release owner's update-signing public key: a minisign public-key file (comment line and
// key line) in Base64. Only this half lives in the program; update files must verify against it.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTk3OTY5QUY3MzM2MUQ4OApSV1NJSFRaenIybDVtU0kw"
    "OUs0VzdPNXRBdmxoK0w5ZEg5T253N2R4c1c1ejZsRmZROEhLZ25aego=";

// Manifests, tried in this order; "{{target}}" becomes the platform's name per request.
constexpr std::string_view kUpdateServer = "https://updates.tolvane.app";
constexpr std::string_view kReleaseArea = "https://releases.tolvane.app/tolvane/desktop";

// Fields not set here keep the defaults of WindowConfig, so the window has a minimum size but no
// maximum and no fixed position.
WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tolvane";
  w.width = 940;
  w.height = 680;
  w.min_width = 780;
  w.min_height = 580;
  w.hidden_title = true;
  w.title_bar_style = "overlay";
  return w;
}

Value deep_link_settings() { return Object{{"desktop", Object{{"schemes", Array{"tolvane"}}}}}; }

Value updater_settings() {
  // Both platform-specific manifests come before the two general ones, and within each pair the
  // update server comes before the release area. Reordering the entries changes which source is
  // asked first.
  Array endpoints{
      std::string(kUpdateServer) + "/updates/{{target}}/latest.json",
      std::string(kReleaseArea) + "/releases/latest/download/{{target}}-latest.json",
      std::string(kUpdateServer) + "/updates/latest.json",
      std::string(kReleaseArea) + "/releases/latest/download/latest.json",
  };
  return Object{
      {"endpoints", std::move(endpoints)},
      {"pubkey", kUpdaterPubkey},
      {"windows", Object{{"installMode", "passive"}}},
  };
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  // A lone "0" passes, but "01" does not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that is not a digit, so the end check is what rejects
  // "3x" or "3.4". A value too large for 64 bits comes back as an error in ec.
  return ec == std::errc() && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches leading, doubled and trailing dots. For "rc." the second pass starts at 3, the
    // length of the text, where substr still gives an empty part rather than throwing.
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Scans from the front, so the first of two equal names wins. The pointer refers into the plugins
// vector: it must not outlive this AppConfig or be kept across a change to that vector.
const support::json::Value* AppConfig::plugin(std::string_view name) const {
  for (const auto& [key, value] : plugins) {
    if (key == name) return &value;
  }
  return nullptr;
}

support::Result<SemVer> parse_semver(std::string_view text) {
  auto fail = [&] { return std::unexpected("invalid version: " + std::string(text)); };
  SemVer v;
  std::string_view rest = text;
  // The build part is cut off before the dash is looked for, because it may hold dashes itself.
  // "1.2.3-rc.1+5-a" gives build "5-a", then pre "rc.1", and leaves "1.2.3".
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return fail();
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return fail();
    rest = rest.substr(0, dash);
  }
  auto first = rest.find('.');
  // Without a first dot the search is skipped and npos carried on, so one check covers both
  // missing dots.
  auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos) return fail();
  if (!parse_number(rest.substr(0, first), v.major) ||
      !parse_number(rest.substr(first + 1, second - first - 1), v.minor) ||
      !parse_number(rest.substr(second + 1), v.patch)) {
    return fail();
  }
  return v;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = "Tolvane";
  c.main_binary_name = "Tolvane";
  c.version = std::string(kVersion);
  c.identifier = "com.pravik.tolvane.desktop";
  c.windows.push_back(main_window());
  c.security.asset_protocol_enabled = true;
  c.security.asset_protocol_scope = {"$LOCALDATA/Glossmere/**"};
  c.build.dev_url = DevServerUrl{"http", "127.0.0.1", 1420, "/"};
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/icon.icns",        "icons/icon.ico",         "icons/icon_32x32.png",
                    "icons/icon_128x128.png", "icons/icon_256x256.png", "icons/icon_512x512.png"};
  c.bundle.external_bin = {"binaries/tolvane-backend", "binaries/whisper-cli", "binaries/tolvane-asr-gpu"};
  // Entries are added in name order, as the header promises; a new plugin belongs at its sorted
  // place.
  c.plugins.emplace_back("deep-link", deep_link_settings());
  c.plugins.emplace_back("updater", updater_settings());
  return c;
}

PackageInfo package_info() {
  auto version = parse_semver(kVersion);
  // The text is fixed at build time, so a failure here cannot be mended at run time and is not
  // passed to the caller.
  if (!version) support::panic("the built-in version does not parse: " + version.error());
  return PackageInfo{
      .name = "Tolvane",
      .version = *version,
      .description = "",
      .crate_name = "hesk-desktop",
      .authors = "Glossmere Studio",
  };
}

AppContext build_app_context(AssetTable assets) {
  AppContext context;
  context.config = app_config();
  context.package_info = package_info();
  context.capabilities = resolve_capabilities();
  context.assets = assets;
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace hesk::config
