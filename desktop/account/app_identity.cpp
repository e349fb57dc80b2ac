/*
 * Derives an application's identity from its key and remembers it. The name comes from the key's
 * text alone, by splitting it as a path and cutting the extension, while the icon comes from the
 * icon cache. A request checks the identity cache first and, on a miss, builds the identity and
 * stores it.
 */
#include "desktop/account/app_identity.h"

#include <vector>

#include "desktop/account/app_icon.h"
#include "support/base/text.h"

namespace hesk::account {

support::json::RecordDescriptor<AppIdentity> AppIdentity::describe() {
  namespace json = support::json;
  return json::record("AppIdentity", json::field("key", &AppIdentity::key), json::field("name", &AppIdentity::name),
                      json::field("category", &AppIdentity::category), json::field("icon", &AppIdentity::icon));
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last component that names something; none when the path ends by leaving a folder ("..")
// or has no component at all.
std::optional<std::string_view> last_component(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at < path.size()) {
    // Skipping separators one at a time means that doubled or trailing ones never yield an empty
    // component.
    if (is_separator(path[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end])) ++end;
    parts.push_back(path.substr(at, end - at));
    at = end;
  }
  // "." components say "this folder" and are passed over, except as the whole path.
  while (parts.size() > 1 && parts.back() == ".") parts.pop_back();
  // After the loop above, a last "." can only be the sole component left, as in "." or "./.".
  if (parts.empty() || parts.back() == ".." || parts.back() == ".") return std::nullopt;
  return parts.back();
}

std::string_view stem_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "archive.tar.gz" gives "archive.tar". A dot at position 0 is no
  // extension, so ".profile" stays whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::optional<std::string> app_display_name(std::string_view key) {
  auto component = last_component(key);
  // For "/opt/tool/run.sh/" the component is "run.sh" and the name "run"; for "/opt/.." there is
  // no component and the whole key is used. The views point into the key, so the result is copied
  // on return.
  std::string_view name = component ? stem_of(*component) : key;
  name = support::trim(name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<AppIdentity> AppIdentities::cached(const std::string& key) {
  auto cache = cache_.lock();
  // A poisoned lock counts as a miss, so the caller builds the identity afresh.
  if (cache.poisoned()) return std::nullopt;
  auto found = cache->find(key);
  if (found == cache->end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return found->second;
}

void AppIdentities::store(const AppIdentity& identity) {
  auto cache = cache_.lock();
  if (!cache.poisoned()) (*cache)[identity.key] = identity;
}

std::shared_ptr<AppIdentities> app_identities(const shell::AppHandle& app) {
  if (auto registered = app.try_state<AppIdentities>()) return registered;
  static const auto fallback = std::make_shared<AppIdentities>();
  return fallback;
}

support::Result<support::json::Value> get_app_identity(const shell::AppHandle& app, const std::string& app_key) {
  if (support::trim(app_key).empty()) return support::json::Value();
  auto identities = app_identities(app);
  if (auto known = identities->cached(app_key)) return support::json::to_value(*known);
  // No identity lock is held here, so two first requests for one key may both build it, and the
  // later store replaces the earlier one.
  AppIdentity identity{app_key, app_display_name(app_key), std::nullopt, app_icons(app)->app_icon_data_url(app_key)};
  identities->store(identity);
  return support::json::to_value(identity);
}

}  // namespace hesk::account
