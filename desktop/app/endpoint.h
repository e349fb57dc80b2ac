#pragma once
// Where the diagnostics reporter uploads: the first of TOLVANE_DIAGNOSTICS_URL and
// TOLVANE_CONTROL_PLANE_URL that is set and valid Unicode (an empty value counts and is used as
// it is), otherwise the build's cloud base address; trailing "/" characters removed.

#include <string>
#include <string_view>

#include "support/base/env.h"

namespace hesk::app {

inline constexpr std::string_view kDiagnosticsUrlVariable = "TOLVANE_DIAGNOSTICS_URL";
inline constexpr std::string_view kControlPlaneUrlVariable = "TOLVANE_CONTROL_PLANE_URL";

// The build's cloud base address (the CMake setting TOLVANE_CLOUD_API_BASE; empty by default).
std::string_view built_in_cloud_base();

std::string diagnostics_endpoint(const support::Env& env, std::string_view built_in);

}  // namespace hesk::app
