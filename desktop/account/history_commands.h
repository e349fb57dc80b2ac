#pragma once
// One page of the dictation history for the front end's history views, as the backend lists it.

#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/backend_client/history.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"

namespace hesk::account {

// Entries asked for when the front end names no limit.
inline constexpr std::int64_t kDefaultHistoryLimit = 50;

// The backend's entries in its order, unchanged; `limit` and `before` are passed on as given (no
// bound applied, 0 and negative numbers included). Errors: "lock failed", "backend not started",
// "get history failed: {}", "parse history failed: {}" (one bad entry fails the page).
support::Result<std::vector<backend_client::Recording>> get_history(const shell::AppHandle& app,
                                                                    std::optional<std::int64_t> limit,
                                                                    std::optional<std::int64_t> before);

}  // namespace hesk::account
