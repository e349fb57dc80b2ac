#pragma once
// Application icons as data: URLs for the pages, read once per application key and process run.
// The key is the executable's path exactly as the pages sent it: keys that differ by a blank are
// two entries. A key that gave no icon keeps giving none until the program restarts.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "platform/icons/icon_reader.h"
#include "support/base/result.h"
#include "support/json/value.h"
#include "support/sync/mutex.h"

namespace hesk::account {

inline constexpr std::string_view kIconDataUrlPrefix = "data:image/png;base64,";

// The icon cache and the reader behind it. The program registers one as a managed state; it is
// never emptied. The lock is held only to look up and to store, never while the reader works, so
// two first requests for one key may both read and the later store wins.
class AppIcons {
 public:
  explicit AppIcons(std::shared_ptr<platform::IconReader> reader);

  // "data:image/png;base64," and the image, or none when the reader fails, throws or gives no
  // bytes. Never fails; the reader's own texts are not passed on. A poisoned cache lock is
  // passed by: the icon is read without the cache.
  std::optional<std::string> app_icon_data_url(const std::string& key);

 private:
  std::shared_ptr<platform::IconReader> reader_;
  support::Mutex<std::map<std::string, std::optional<std::string>>> cache_;
};

// The registered AppIcons, else one for the whole process over the desktop entries' icons.
std::shared_ptr<AppIcons> app_icons(const shell::AppHandle& app);

// The icon's data URL, or null for a blank key (nothing looked up or cached) or no icon. Never
// fails.
support::Result<support::json::Value> get_app_icon(const shell::AppHandle& app, const std::string& app_key);

}  // namespace hesk::account
