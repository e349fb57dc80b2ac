#pragma once

// An HTTP client that reads no proxy or other setting from the machine's environment.

#include <memory>
#include <utility>

#include "support/base/env.h"
#include "support/http/client.h"

namespace hesk::backend_client::testing {

inline support::http::HttpClient hermetic_client(support::http::RequestOptions defaults = {}) {
  return support::http::HttpClient({nullptr, std::make_shared<const support::Env>(support::Env::hermetic())},
                                   std::move(defaults));
}

}  // namespace hesk::backend_client::testing
