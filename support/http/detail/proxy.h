#pragma once
// Which proxy a request goes through. curl is always told explicitly (an empty proxy means
// none), so it never reads the process environment on its own.

#include <string>
#include <string_view>

#include "support/base/env.h"
#include "support/http/request.h"

namespace support::http::detail {

struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, comma-separated (curl's list form)
};

// Loopback hosts are always reached directly.
inline constexpr std::string_view kLoopbackHosts = "localhost,127.0.0.1,::1";

bool is_loopback_host(std::string_view host);

// `scheme` and `host` are those of the request URL, the host without IPv6 brackets. For each
// variable the lower-case name wins when both spellings are set; an empty value counts as unset.
ProxyChoice choose_proxy(const ProxyPolicy& policy, std::string_view scheme, std::string_view host, const Env& env);

}  // namespace support::http::detail
