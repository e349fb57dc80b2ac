/*
 * Serves icons as data URLs through a cache in front of the icon reader. A request looks in the
 * cache, reads on a miss and stores the outcome, whether or not an icon was found.
 */
#include "desktop/account/app_icon.h"

#include "desktop/shell/state/shell_environment.h"
#include "platform/icons/linux/desktop_entry_icons.h"
#include "support/base/base64.h"
#include "support/base/text.h"

namespace hesk::account {

namespace {

// Any failure of the reader, an exception included, is no icon.
std::optional<std::string> read_icon(platform::IconReader& reader, const std::string& key) {
  try {
    auto image = reader.read_icon_png(key);
    if (!image || image->empty()) return std::nullopt;
    return std::string(kIconDataUrlPrefix) + support::base64_encode(*image);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

AppIcons::AppIcons(std::shared_ptr<platform::IconReader> reader) : reader_(std::move(reader)) {}

std::optional<std::string> AppIcons::app_icon_data_url(const std::string& key) {
  {
    // The inner block ends the lock's scope before the slow read, and before the same mutex is
    // locked again below.
    auto cache = cache_.lock();
    if (!cache.poisoned()) {
      // The stored value may itself be an empty optional: a remembered failure, returned without
      // asking the reader again.
      if (auto found = cache->find(key); found != cache->end()) return found->second;
    }
  }
  std::optional<std::string> icon = read_icon(*reader_, key);
  auto cache = cache_.lock();
  if (!cache.poisoned()) (*cache)[key] = icon;
  return icon;
}

std::shared_ptr<AppIcons> app_icons(const shell::AppHandle& app) {
  if (auto registered = app.try_state<AppIcons>()) return registered;
  // Built once, on the first call that finds nothing registered, and with that call's environment;
  // later calls share it.
  static const auto fallback = std::make_shared<AppIcons>(
      std::make_shared<platform::DesktopEntryIconReader>(shell::shell_environment(app)->env));
  return fallback;
}

support::Result<support::json::Value> get_app_icon(const shell::AppHandle& app, const std::string& app_key) {
  if (support::trim(app_key).empty()) return support::json::Value();
  auto icon = app_icons(app)->app_icon_data_url(app_key);
  if (!icon) return support::json::Value();
  return support::json::Value(std::move(*icon));
}

}  // namespace hesk::account
