/*
 * Resolves the cloud service's base URL afresh at each call, with the environment taking
 * precedence over a compile-time default.
 */
#include "desktop/backend_client/cloud_api_base.h"

#ifndef TOLVANE_CLOUD_API_BASE
#define TOLVANE_CLOUD_API_BASE ""
#endif

namespace hesk::backend_client {

std::string cloud_api_base(const support::Env& env) {
  if (auto value = env.get("CLOUD_API_URL")) return *value;
  return TOLVANE_CLOUD_API_BASE;
}

}  // namespace hesk::backend_client
