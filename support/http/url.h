#pragma once
// Building URLs from outside values so that a value can never change the route: each value is
// percent-encoded as one path segment or one query component.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::http {

// Copies ASCII letters, digits and "-", ".", "_", "~"; every other byte of the UTF-8 form
// becomes "%XX" (upper-case hex). A segment that is exactly "." or ".." is written "%2E" or
// "%2E%2E", because a URL parser would otherwise remove it together with the segment before.
// The empty text stays empty: the caller must not build a route from an empty id.
std::string path_segment(std::string_view value);

// The same encoding for a query key or value (no dot rule: dots are harmless there).
std::string query_component(std::string_view value);

// A query string built from pairs, each key and value encoded: "a=1&b=two%20words".
class Query {
 public:
  Query& add(std::string key, std::string value);
  bool empty() const { return pairs_.empty(); }
  std::string encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// `url` with the query appended after "?" (or "&" when it has a query already). A fragment,
// if any, stays at the end.
std::string with_query(std::string_view url, const Query& query);

// The host of "scheme://[user@]host[:port][/...]" as written (an IPv6 address keeps its
// brackets); empty without "://" or for an unclosed bracket.
std::string_view url_host(std::string_view url);

// Whether `host` (as written in a URL) is this machine: "localhost" in any case, a dotted IPv4
// address in 127.0.0.0/8 (decimal octets without leading zeros, which some parsers read as octal)
// or "[::1]". No name lookup: a name that merely resolves there is not.
bool host_is_this_machine(std::string_view host);

// Whether `url` may carry a password, token or key: "https://" with a host, or "http://" to this
// machine, where nothing crosses a network. Schemes in any case; a user name before "@" is not
// the host.
bool secure_or_this_machine(std::string_view url);

}  // namespace support::http
