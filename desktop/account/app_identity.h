#pragma once
// An application's display name and icon, derived from its key (the path or file name of its
// executable) and kept for the rest of the run, an identity without icon included.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/record.h"
#include "support/json/value.h"
#include "support/sync/mutex.h"

namespace hesk::account {

struct AppIdentity {
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> category;  // never known here
  std::optional<std::string> icon;

  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
  static support::json::RecordDescriptor<AppIdentity> describe();
};

// The key read as a path in which "\" and "/" both separate: its last component ("." components
// and trailing separators left out) without its last extension; a name whose only "." leads
// stays whole. Without a last component (the key ends in "..", or is all separators) the key
// itself. Trimmed; none when nothing is left.
std::optional<std::string> app_display_name(std::string_view key);

// The identity cache, keyed by the key exactly as given. The program registers one as a managed
// state; its lock is never held while an icon is read.
class AppIdentities {
 public:
  std::optional<AppIdentity> cached(const std::string& key);
  void store(const AppIdentity& identity);

 private:
  support::Mutex<std::map<std::string, AppIdentity>> cache_;
};

// The registered AppIdentities, else one for the whole process.
std::shared_ptr<AppIdentities> app_identities(const shell::AppHandle& app);

// The AppIdentity object, or null for a blank key (nothing cached). The icon comes from
// app_icons(app). Never fails.
support::Result<support::json::Value> get_app_identity(const shell::AppHandle& app, const std::string& app_key);

}  // namespace hesk::account
