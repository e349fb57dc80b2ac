#pragma once
// Services that receive a password or a token must be reached over TLS: a plain "http://"
// address is accepted only for this machine (loopback), where nothing crosses a network.

#include <expected>
#include <string>
#include <string_view>

#include "support/base/result.h"

namespace hesk::backend_client {

// Success for an "https://" URL, and for an "http://" URL whose host is loopback
// (support::http::secure_or_this_machine). Otherwise "{service} address must use https://
// (plain http:// only on this machine): {url}", the URL without any user name or password.
support::Result<> require_secure_origin(std::string_view url, std::string_view service);

}  // namespace hesk::backend_client
