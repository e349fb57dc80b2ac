#pragma once
// Web sites' icons, fetched once per host and process run from "https://{host}/favicon.ico" and
// answered as data: URLs. Only a DNS host name is ever fetched: the host comes from the pages and
// is put into the address as it stands, so a "/", "@", ":" or an address literal in it would
// change what is fetched (another path, another server, a port, an address on this network).

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/http/client.h"
#include "support/json/value.h"
#include "support/sync/mutex.h"

namespace hesk::account {

inline constexpr std::string_view kFaviconUrlTemplate = "https://{host}/favicon.ico";
inline constexpr std::string_view kFaviconUserAgent = "Tolvane";
// A site icon costs at most this long and this many bytes.
inline constexpr std::chrono::seconds kFaviconTimeout{3};
inline constexpr std::size_t kFaviconMinBytes = 4;
inline constexpr std::size_t kFaviconMaxBytes = 524'288;
// "<svg" counts only when it lies wholly within this many leading bytes.
inline constexpr std::size_t kSvgSniffBytes = 128;

// Trimmed, trailing dots removed, ASCII capitals lower-cased; then accepted only as a DNS host
// name: two or more dot-separated labels of ASCII letters, digits and "-" (1 to 63 bytes each,
// 253 in all), the last one beginning with a letter so that no spelling of an IPv4 address
// passes. None for anything else.
std::optional<std::string> normalized_favicon_host(std::string_view host);

// The media type the body's leading bytes show, or none for a body that is no known image.
std::optional<std::string_view> sniff_icon_type(std::string_view body);

struct FaviconOptions {
  // Where a host's icon is fetched: "{host}" stands for the normalised host.
  std::string url_template = std::string(kFaviconUrlTemplate);
  // A PEM file trusted besides the system's roots (tests' loopback servers).
  std::optional<std::string> extra_ca_file;
};

// The favicon cache with its fetcher. The program registers one as a managed state; it is never
// emptied, and a host whose fetch failed answers none without another request. The lock is held
// only to look up and to store, never while fetching.
class SiteIcons {
 public:
  SiteIcons(support::http::HttpServices http, FaviconOptions options = {});

  // The data URL, or none: a host that is not a DNS name (not fetched, not cached), a failed
  // fetch, a status outside 2xx, fewer than 4 or more than 524,288 bytes, an unknown type.
  std::optional<std::string> favicon(std::string_view host);

 private:
  std::optional<std::string> fetch(const std::string& host) const;

  support::http::HttpServices http_;
  FaviconOptions options_;
  support::Mutex<std::map<std::string, std::optional<std::string>>> cache_;
};

// The registered SiteIcons, else one for the whole process over the shell's HTTP services.
std::shared_ptr<SiteIcons> site_icons(const shell::AppHandle& app);

// The data URL, or null. Never fails.
support::Result<support::json::Value> get_favicon(const shell::AppHandle& app, std::string_view host);

}  // namespace hesk::account
