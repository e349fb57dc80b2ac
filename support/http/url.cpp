/*
 * Percent-encodes outside text for use in URLs and judges from a URL's text alone whether it may
 * carry a secret. Query keeps its pairs raw and encodes them each time encode() runs; with_query
 * then splices the result in before the fragment. On the other path, secure_or_this_machine takes
 * the host from url_host and, for plain http, passes it to host_is_this_machine. url_host returns
 * a view into its argument, so the caller's text must outlive it.
 */
#include "support/http/url.h"

#include <charconv>

#include "support/base/text.h"

namespace support::http {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view value, bool encode_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned bytes keep c >> 4 within 0 to 15, a valid kHex index; a negative char would not. The
  // two bytes C3 A9 become "%C3%A9".
  for (unsigned char c : value) {
    if (is_unreserved(c) && !(encode_dots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string path_segment(std::string_view value) {
  bool dot_segment = value == "." || value == "..";
  return percent_encode(value, dot_segment);
}

std::string query_component(std::string_view value) { return percent_encode(value, false); }

Query& Query::add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
  return *this;
}

std::string Query::encode() const {
  std::string out;
  for (const auto& [key, value] : pairs_) {
    // Each pair adds at least "=", so out is empty only before the first one, even with an empty
    // key.
    if (!out.empty()) out += '&';
    out += query_component(key);
    out += '=';
    out += query_component(value);
  }
  return out;
}

std::string with_query(std::string_view url, const Query& query) {
  if (query.empty()) return std::string(url);
  // The fragment is split off first, so a "?" inside it does not count as a query. With b=2,
  // "/p?a=1#f" becomes "/p?a=1&b=2#f".
  auto hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  if (base.find('?') == std::string_view::npos) {
    out += '?';
  } else if (!base.ends_with('?') && !base.ends_with('&')) {
    out += '&';
  }
  out += query.encode();
  out += fragment;
  return out;
}

std::string_view url_host(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 address holds colons, so it must be returned before the port is cut at the first ":".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool host_is_this_machine(std::string_view host) {
  if (eq_ignore_ascii_case(host, "localhost") || host == "[::1]") return true;
  int octets = 0;
  int first = -1;
  std::size_t at = 0;
  while (true) {
    int value = -1;
    const auto [end, error] = std::from_chars(host.data() + at, host.data() + host.size(), value);
    // from_chars fails on an empty range, so an empty host and a trailing dot as in "127.0.0." end
    // here.
    if (error != std::errc() || end == host.data() + at || value < 0 || value > 255) return false;
    // "0127" is octal to some URL parsers (87, another machine): no leading zeros.
    if (host[at] == '0' && end != host.data() + at + 1) return false;
    if (octets == 0) first = value;
    ++octets;
    at = static_cast<std::size_t>(end - host.data());
    if (at == host.size()) break;
    if (host[at] != '.') return false;
    ++at;
  }
  // Short forms fail the count: "127.1" has two octets.
  return octets == 4 && first == 127;
}

bool secure_or_this_machine(std::string_view url) {
  const auto scheme_is = [url](std::string_view scheme) {
    return url.size() >= scheme.size() && eq_ignore_ascii_case(url.substr(0, scheme.size()), scheme);
  };
  const std::string_view host = url_host(url);
  if (scheme_is("https://")) return !host.empty();
  return scheme_is("http://") && host_is_this_machine(host);
}

}  // namespace support::http
