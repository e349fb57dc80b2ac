/*
 * Turns a host name into a site icon in the form of a data URL. get_favicon obtains the SiteIcons
 * object, which normalises the host, looks in its cache and otherwise fetches and recognises the
 * body by its leading bytes. The normalised name is both the cache key and the text put into the
 * address. As the lock is free during a fetch, two simultaneous calls for a new host may both send
 * a request.
 */
#include "desktop/account/favicon.h"

#include <algorithm>

#include "desktop/shell/state/shell_environment.h"
#include "support/base/base64.h"
#include "support/base/text.h"

namespace hesk::account {

namespace {

constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxHostBytes = 253;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; });
}

bool starts_with_bytes(std::string_view body, std::string_view prefix) { return body.starts_with(prefix); }

std::string url_for(std::string_view url_template, const std::string& host) {
  static constexpr std::string_view kPlaceholder = "{host}";
  std::string url(url_template);
  // Only the first placeholder is replaced; a template without one is used as it stands.
  if (auto at = url.find(kPlaceholder); at != std::string::npos) url.replace(at, kPlaceholder.size(), host);
  return url;
}

}  // namespace

std::optional<std::string> normalized_favicon_host(std::string_view host) {
  std::string_view trimmed = support::trim(host);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string normalized = support::to_ascii_lower(trimmed);
  if (normalized.empty() || normalized.size() > kMaxHostBytes) return std::nullopt;
  if (normalized.find('.') == std::string::npos) return std::nullopt;
  std::string_view rest = normalized;
  std::string_view last;
  // Checks one label per round and leaves the final one in `last`. An inner double dot, as in
  // "a..com", gives an empty label and is refused.
  while (true) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!valid_label(last)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!is_ascii_letter(last.front())) return std::nullopt;
  return normalized;
}

std::optional<std::string_view> sniff_icon_type(std::string_view body) {
  if (starts_with_bytes(body, std::string_view("\x89PNG", 4))) return "image/png";
  // The explicit length is needed because the literal begins with a zero byte: without it the
  // prefix would be empty and match every body.
  if (starts_with_bytes(body, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts_with_bytes(body, std::string_view("\xFF\xD8\xFF", 3))) return "image/jpeg";
  if (starts_with_bytes(body, "GIF8")) return "image/gif";
  if (starts_with_bytes(body, "RIFF")) return "image/webp";
  // An SVG is text that may open with an XML declaration or a comment, so the tag is searched for
  // within the head instead of at its start.
  const std::string head = support::to_ascii_lower(body.substr(0, kSvgSniffBytes));
  if (head.find("<svg") != std::string::npos) return "image/svg+xml";
  return std::nullopt;
}

SiteIcons::SiteIcons(support::http::HttpServices http, FaviconOptions options)
    : http_(std::move(http)), options_(std::move(options)) {}

std::optional<std::string> SiteIcons::favicon(std::string_view host) {
  auto normalized = normalized_favicon_host(host);
  if (!normalized) return std::nullopt;
  {
    auto cache = cache_.lock();
    if (!cache.poisoned()) {
      if (auto found = cache->find(*normalized); found != cache->end()) return found->second;
    }
  }
  std::optional<std::string> icon = fetch(*normalized);
  auto cache = cache_.lock();
  // A poisoned cache is passed over here as in the lookup: the caller still gets the icon, but
  // later calls fetch again.
  if (!cache.poisoned()) (*cache)[*normalized] = icon;
  return icon;
}

std::optional<std::string> SiteIcons::fetch(const std::string& host) const {
  support::http::HttpClient client(http_);
  auto request = support::http::Request::get(url_for(options_.url_template, host));
  request.user_agent(std::string(kFaviconUserAgent)).timeout(kFaviconTimeout);
  if (options_.extra_ca_file) request.extra_ca_file(*options_.extra_ca_file);

  // The body is read only while it can still be an icon: a bad status or one byte beyond the cap
  // ends the transfer, so a large answer costs no more than the cap.
  std::string body;
  bool refused = false;
  support::http::StreamHandler handler;
  handler.on_head = [&](const support::http::ResponseHead& head) {
    refused = !head.is_success();
    return refused ? support::http::Flow::Stop : support::http::Flow::Continue;
  };
  handler.on_chunk = [&](std::string_view piece) {
    // Keeps at most one byte beyond the cap, enough to show that the body is too large. With
    // 524,000 bytes held, up to 289 more are taken, which makes 524,289. The inner min keeps the
    // unsigned subtraction from wrapping.
    body.append(piece.substr(0, kFaviconMaxBytes + 1 - std::min(body.size(), kFaviconMaxBytes + 1)));
    refused = body.size() > kFaviconMaxBytes;
    return refused ? support::http::Flow::Stop : support::http::Flow::Continue;
  };
  auto end = client.send_streaming(request, handler);
  // `refused` is tested on its own, so the result does not depend on how the client reports a
  // transfer that the handler stopped.
  if (!end || refused || !end->head.is_success()) return std::nullopt;
  if (body.size() < kFaviconMinBytes) return std::nullopt;
  auto type = sniff_icon_type(body);
  if (!type) return std::nullopt;
  return "data:" + std::string(*type) + ";base64," + support::base64_encode(body);
}

std::shared_ptr<SiteIcons> site_icons(const shell::AppHandle& app) {
  if (auto registered = app.try_state<SiteIcons>()) return registered;
  // Built once, from the application of the first call that finds nothing registered; later
  // fallback calls share it and its cache.
  static const auto fallback = std::make_shared<SiteIcons>(shell::shell_environment(app)->http);
  return fallback;
}

support::Result<support::json::Value> get_favicon(const shell::AppHandle& app, std::string_view host) {
  auto icon = site_icons(app)->favicon(host);
  if (!icon) return support::json::Value();
  return support::json::Value(std::move(*icon));
}

}  // namespace hesk::account
