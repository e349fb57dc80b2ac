#include "desktop/account/oauth_listener_request.h"

#include <openssl/crypto.h>

#include <vector>

#include <fmt/format.h>

#include "support/base/text.h"

namespace hesk::account {
namespace {

constexpr std::string_view kCallbackPath = "/callback";
constexpr std::string_view kTokenKey = "token=";
constexpr std::string_view kStateKey = "state=";

bool is_http_space(char c) { return c == ' ' || c == '\t'; }

// The fields of a request line: split at runs of blanks and tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_http_space(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_http_space(line[at])) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// The line that starts at `at`, without its line feed and one carriage return before it; `at`
// moves past the line feed. None when no line feed ends it.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at, end - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = end + 1;
  return line;
}

// Whether the header block names this listener as its one Host. A head cut off before its
// blank line still counts as far as it came; a header repeated, or a Host of another name or
// port, does not.
bool names_this_listener(std::string_view text, std::size_t at, std::uint16_t port) {
  std::optional<std::string_view> host;
  while (auto line = next_line(text, at)) {
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    if (!support::eq_ignore_ascii_case(line->substr(0, colon), "host")) continue;
    if (host) return false;
    host = support::trim_ascii(line->substr(colon + 1));
  }
  if (!host) return false;
  const std::string numeric = fmt::format("127.0.0.1:{}", port);
  const std::string named = fmt::format("localhost:{}", port);
  return *host == numeric || support::eq_ignore_ascii_case(*host, named);
}

// The value of the first piece of `query` that starts with `key`, as written.
std::optional<std::string_view> first_value(std::string_view query, std::string_view key) {
  for (;;) {
    const std::size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    if (piece.starts_with(key)) return piece.substr(key.size());
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

// Constant time over the contents, so the answer's timing tells a guesser nothing of the state.
bool same_state(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::optional<std::string> token_of_query(std::string_view query) {
  for (;;) {
    const std::size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    if (piece.starts_with(kTokenKey)) {
      const std::string_view value = support::trim(piece.substr(kTokenKey.size()));
      if (!value.empty()) return std::string(value);
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

}  // namespace

bool request_head_ended(std::string_view bytes) {
  // A line that holds only a carriage return is blank too, as the header reader takes it.
  return bytes.find("\n\n") != std::string_view::npos || bytes.find("\n\r\n") != std::string_view::npos;
}

std::optional<std::string> callback_token(std::string_view head, std::uint16_t port, std::string_view state) {
  if (state.empty()) return std::nullopt;
  const std::string text = support::from_utf8_lossy(head);
  std::size_t at = 0;
  const std::optional<std::string_view> request_line = next_line(text, at);
  if (!request_line) return std::nullopt;
  const std::vector<std::string_view> fields = fields_of(*request_line);
  if (fields.size() < 2 || fields[0] != "GET") return std::nullopt;
  const std::string_view target = fields[1];
  const std::size_t mark = target.find('?');
  if (target.substr(0, mark) != kCallbackPath || mark == std::string_view::npos) return std::nullopt;
  if (!names_this_listener(text, at, port)) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  query = query.substr(0, query.find('?'));
  const std::optional<std::string_view> given = first_value(query, kStateKey);
  if (!given || !same_state(*given, state)) return std::nullopt;
  return token_of_query(query);
}

}  // namespace hesk::account
