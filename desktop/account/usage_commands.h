#pragma once
// The dictation counts per application and per web site, as the backend service keeps them. The
// rows are handed on unchanged, in the backend's order, duplicates and all: the pages sort and
// decorate them. The reply's status is not looked at, so an error status whose body happens to
// be a valid list counts as that list.

#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::account {

// An array of {"app", "count", "total_words", "last_used_ms"}. Errors: those of backend_call(),
// "get app usage failed: {}", "parse app usage failed: {}".
support::Result<support::json::Value> get_app_usage(const shell::AppHandle& app);

// An array of {"host", "target_app", "count", "last_used_ms"}. Errors: those of backend_call(),
// "get site usage failed: {}", "parse site usage failed: {}".
support::Result<support::json::Value> get_site_usage(const shell::AppHandle& app);

}  // namespace hesk::account
