#pragma once
// What the client does with a redirect answer. curl's own following would go from https to
// plain http and, on 307 and 308, send the body again to whatever host the answer names; the
// client follows redirects itself, one hop at a time, under these rules.

#include <expected>
#include <string_view>

#include "support/http/error.h"
#include "support/http/request.h"

namespace support::http::detail {

// 301, 302, 303, 307 and 308: the answers that name a new location for the same request.
bool is_redirect_status(int status);

// A header that proves who the caller is: Authorization, Proxy-Authorization, Cookie, or a name
// that holds "key", "token" or "secret" (X-Api-Key and the like).
bool is_credential_header(std::string_view name);

// The request to send to `target` (an absolute URL) after `current` was answered with
// `status`:
// - https never leads to plain http;
// - 303 turns every method but HEAD into a GET, and 301 and 302 turn a POST into one, each
//   without its body; otherwise method and body stay;
// - to another origin (scheme, host or port) the credential headers are dropped, and a request
//   that carries credentials is not followed at all when its body would go along (the body is
//   meant for the peer the credentials were for);
// - to the same origin everything else stays.
// A refused redirect is a Redirect error naming both addresses.
std::expected<Request, HttpError> redirected_request(const Request& current, int status, std::string_view target);

}  // namespace support::http::detail
