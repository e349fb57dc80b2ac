/*
 * Turns a redirect answer into the next request to send, or into an error when the hop breaks a
 * rule. The addresses are checked first, then the method and body are adapted to the status, and
 * last the credentials are looked at if the origin changes. That order matters, because a body
 * dropped in the second step no longer blocks the hop in the third.
 */
#include "support/http/detail/redirect.h"

#include <curl/curl.h>

#include <optional>
#include <string>
#include <variant>

#include "support/base/text.h"

namespace support::http::detail {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme, host and port (the scheme's default when none is written) of an absolute URL.
std::optional<Origin> origin_of(std::string_view url) {
  // curl needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(url);
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{to_ascii_lower(scheme), to_ascii_lower(host), port};
    }
    // curl_free accepts null, so parts that were never fetched need no check.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

// Only `text` is lowered; `part` has to be given in lower case.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return to_ascii_lower(text).find(part) != std::string::npos;
}

bool has_body(const Request& request) { return !std::holds_alternative<std::monostate>(request.body); }

bool carries_credentials(const Request& request) {
  for (const auto& entry : request.headers.entries()) {
    if (is_credential_header(entry.first)) return true;
  }
  return false;
}

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_credential_header(std::string_view name) {
  return eq_ignore_ascii_case(name, "Authorization") || eq_ignore_ascii_case(name, "Proxy-Authorization") ||
         eq_ignore_ascii_case(name, "Cookie") || contains_ignoring_case(name, "key") ||
         contains_ignoring_case(name, "token") || contains_ignoring_case(name, "secret");
}

std::expected<Request, HttpError> redirected_request(const Request& current, int status, std::string_view target) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(HttpError::redirect_refused(current.url, std::string(target), std::string(reason)));
  };
  const std::optional<Origin> from = origin_of(current.url);
  const std::optional<Origin> to = origin_of(target);
  if (!from || !to) return refuse("the new address is not a valid URL");
  if (to->scheme != "http" && to->scheme != "https") return refuse("the new address is not http or https");
  if (from->scheme == "https" && to->scheme == "http") return refuse("it would leave https for plain http");

  Request next = current;
  next.url = std::string(target);
  // A POST answered with 302 becomes a GET, while a PUT answered with 302 stays a PUT and keeps
  // its body.
  const bool to_get = (status == 303 && current.method != Method::Head) ||
                      ((status == 301 || status == 302) && current.method == Method::Post);
  if (to_get) {
    next.method = Method::Get;
    next.body = std::monostate{};
    // These two describe the body that was just dropped.
    next.headers.remove("Content-Type");
    next.headers.remove("Content-Length");
  }
  if (*from != *to && carries_credentials(current)) {
    // Asks `next`, not `current`: a POST with a token that a 303 turned into a GET may go on,
    // without the token, while a 307 keeps the body and is refused.
    if (has_body(next)) return refuse("it would send the request body and its credentials to another host");
    // The names are copied first, since removing entries during the loop would change the list
    // being walked.
    std::vector<std::string> names;
    for (const auto& entry : next.headers.entries()) {
      if (is_credential_header(entry.first)) names.push_back(entry.first);
    }
    for (const std::string& name : names) next.headers.remove(name);
  }
  return next;
}

}  // namespace support::http::detail
