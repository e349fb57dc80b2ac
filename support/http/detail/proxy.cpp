/*
 * Picks the proxy and the bypass list for one request from the policy, the URL's scheme and host,
 * and the environment.
 */
#include "support/http/detail/proxy.h"

#include <optional>

#include "support/base/text.h"

namespace support::http::detail {

namespace {

std::optional<std::string> read_pair(const Env& env, std::string_view lower, std::string_view upper) {
  for (auto name : {lower, upper}) {
    auto value = env.get(name);
    // A blank value does not end the search: with https_proxy set to spaces, HTTPS_PROXY is still
    // read.
    if (value && !trim_ascii(*value).empty()) return std::string(trim_ascii(*value));
  }
  return std::nullopt;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string lower = to_ascii_lower(host);
  // A fully qualified name may end in a dot, so "LocalHost." is compared as "localhost".
  if (lower.ends_with('.')) lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost") || lower.starts_with("127.") || lower == "::1";
}

ProxyChoice choose_proxy(const ProxyPolicy& policy, std::string_view scheme, std::string_view host, const Env& env) {
  ProxyChoice choice;
  choice.no_proxy = std::string(kLoopbackHosts);
  // Tested before the policy, so even a Fixed proxy is not used for loopback.
  if (is_loopback_host(host)) return choice;

  switch (policy.mode) {
    case ProxyPolicy::Mode::Direct: return choice;
    case ProxyPolicy::Mode::Fixed: choice.proxy = policy.url; return choice;
    case ProxyPolicy::Mode::FromEnvironment: break;
  }

  std::string lower_scheme = to_ascii_lower(scheme);
  std::optional<std::string> proxy;
  if (lower_scheme == "https") {
    proxy = read_pair(env, "https_proxy", "HTTPS_PROXY");
  } else if (lower_scheme == "http") {
    proxy = read_pair(env, "http_proxy", "HTTP_PROXY");
  }
  if (!proxy) proxy = read_pair(env, "all_proxy", "ALL_PROXY");
  if (!proxy) return choice;

  choice.proxy = *proxy;
  if (auto exempt = read_pair(env, "no_proxy", "NO_PROXY")) {
    choice.no_proxy = *exempt == "*" ? std::string("*") : *exempt + "," + choice.no_proxy;
  }
  return choice;
}

}  // namespace support::http::detail
