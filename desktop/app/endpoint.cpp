/*
 * Settles which address diagnostics are sent to, with the compiled-in base as the last resort.
 */
#include "desktop/app/endpoint.h"

#ifndef TOLVANE_CLOUD_API_BASE
// Without a build setting the base is empty.
#define TOLVANE_CLOUD_API_BASE ""
#endif

namespace hesk::app {

std::string_view built_in_cloud_base() { return TOLVANE_CLOUD_API_BASE; }

std::string diagnostics_endpoint(const support::Env& env, std::string_view built_in) {
  std::string address;
  if (auto first = env.get(kDiagnosticsUrlVariable)) {
    address = std::move(*first);
  } else if (auto second = env.get(kControlPlaneUrlVariable)) {
    address = std::move(*second);
  } else {
    address = std::string(built_in);
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  // A value of "//" comes back empty.
  return address;
}

}  // namespace hesk::app
