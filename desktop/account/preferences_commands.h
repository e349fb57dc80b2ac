#pragma once
// The front end's two preference commands. The backend keeps the preferences; a successful
// change is then spread to the program's own copies of a few of them: the hold-to-record key,
// the tray's copies and the tray itself, the dictation hot path's language and the meetings'
// Groq key. Both block for their request: the dispatcher runs them as tasks.

#include "desktop/backend_client/preferences.h"
#include "desktop/shell/app_handle.h"
#include "support/base/result.h"
#include "support/json/value.h"

namespace hesk::account {

// The backend's current record. Errors: "lock failed", "backend not started", "get prefs
// failed: {}", "parse prefs failed: {}". Logs nothing.
support::Result<backend_client::Preferences> get_preferences(const shell::AppHandle& app);

// The `update` argument as this command reads it: an object of the seventeen update keys, any
// other key ignored; a missing or null key, a service key included, leaves that preference
// unchanged and is not sent (a service key changes only when a text is given, "" included).
// A value of the wrong type fails.
support::Result<backend_client::PrefsUpdate> prefs_update_argument(const support::json::Value& update);

// Sends the update and, once the backend answers with the whole record, applies the answer's
// values locally (never the update's). Errors: "lock failed", "backend not started" (nothing
// sent, nothing more logged), "patch prefs failed: {}", "parse prefs failed: {} — raw: {}"
// (the last two after the warning line "[patch_prefs] backend error: {}"; nothing applied).
support::Result<backend_client::Preferences> patch_preferences(const shell::AppHandle& app,
                                                               const backend_client::PrefsUpdate& update);

// What the meetings' Groq key slot receives for the backend's key: trimmed; none when blank.
std::optional<std::string> meeting_groq_key(const std::optional<std::string>& backend_key);

}  // namespace hesk::account
