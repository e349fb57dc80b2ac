#pragma once
// Where the cloud account service is: read from the environment, with the build's default.

#include <string>

#include "support/base/env.h"

namespace hesk::backend_client {

// The cloud account service's base URL: CLOUD_API_URL when set and valid Unicode (unchanged,
// even when empty), otherwise the build's default (TOLVANE_CLOUD_API_BASE; empty when the build
// names none).
std::string cloud_api_base(const support::Env& env);

}  // namespace hesk::backend_client
