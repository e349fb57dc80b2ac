/*
 * Turns the yes-or-no address check of support::http into a Result whose error text callers can
 * pass on unchanged, with any credentials in the address removed.
 */
#include "desktop/backend_client/secure_origin.h"

#include <fmt/format.h>

#include "support/base/result.h"
#include "support/http/error.h"
#include "support/http/url.h"

namespace hesk::backend_client {

support::Result<> require_secure_origin(std::string_view url, std::string_view service) {
  if (support::http::secure_or_this_machine(url)) return {};
  return std::unexpected(fmt::format("{} address must use https:// (plain http:// only on this machine): {}", service,
                                     support::http::redact_url(url)));
}

}  // namespace hesk::backend_client
