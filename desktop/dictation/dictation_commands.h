#pragma once
// The bodies of the front end's dictation commands: start or stop a take, stop a follow-up or
// problem recording, paste the last result again, retry a saved recording, and bring the main
// window forward from the meeting pill. Each is a plain function over its arguments and the
// managed states the dispatcher hands it; an error text becomes the call's rejection.

#include <memory>
#include <string_view>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shared_app.h"
#include "support/base/result.h"

namespace hesk::dictation {

inline constexpr std::string_view kLockFailedText = "lock failed";

// Idle: starts a take (with the key-bounce guard); recording: finishes it; processing: nothing.
// Replies with the state after the action, which may be newer than the action's own.
support::Result<shell::AppSnapshot> toggle_recording(const shell::AppHandle& app,
                                                     std::shared_ptr<shell::SharedApp> shared,
                                                     std::shared_ptr<backend_client::BackendState> backend);

// Types the stored result into the focused field again (pasting where typing fails); false when
// nothing was stored. The stored text stays for the next paste.
support::Result<bool> paste_latest(const shell::AppHandle& app, shell::LatestResult& latest);

// Starts the retry of the saved recording `audio_id`; the id is checked before any file is touched.
support::Result<void> retry_recording(const shell::AppHandle& app, std::string_view audio_id,
                                      std::shared_ptr<shell::SharedApp> shared,
                                      std::shared_ptr<backend_client::BackendState> backend);

void focus_main_from_pill(const shell::AppHandle& app);

}  // namespace hesk::dictation
