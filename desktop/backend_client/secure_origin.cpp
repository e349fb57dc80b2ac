#include "desktop/backend_client/secure_origin.h"

#include <fmt/format.h>

#include <charconv>

#include "support/base/result.h"
#include "support/base/text.h"
#include "support/http/error.h"

namespace hesk::backend_client {

namespace {

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && support::eq_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The host of "scheme://[user@]host[:port][/...]".
std::string_view host_of(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_ipv4(std::string_view host) {
  int octets = 0;
  int first = -1;
  std::size_t at = 0;
  while (true) {
    int value = -1;
    auto [end, error] = std::from_chars(host.data() + at, host.data() + host.size(), value);
    if (error != std::errc() || end == host.data() + at || value < 0 || value > 255) return false;
    if (octets == 0) first = value;
    ++octets;
    at = static_cast<std::size_t>(end - host.data());
    if (at == host.size()) break;
    if (host[at] != '.') return false;
    ++at;
  }
  return octets == 4 && first == 127;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (support::eq_ignore_ascii_case(host, "localhost")) return true;
  if (host == "[::1]") return true;
  return is_loopback_ipv4(host);
}

support::Result<> require_secure_origin(std::string_view url, std::string_view service) {
  if (starts_with_ignore_case(url, "https://") && !host_of(url).empty()) return {};
  if (starts_with_ignore_case(url, "http://") && is_loopback_host(host_of(url))) return {};
  return std::unexpected(fmt::format("{} address must use https:// (plain http:// only on this machine): {}", service,
                                     support::http::redact_url(url)));
}

}  // namespace hesk::backend_client
