#pragma once
// The assistant's synchronous command bodies, as the dispatcher calls them with their arguments
// and managed states: the credentials, the active thread, the send of one instruction (which
// starts its stream as a task) and the spoken follow-up's start and stop.

#include <memory>
#include <optional>
#include <string_view>

#include "desktop/assistant/dictation_link.h"
#include "desktop/assistant/kelo_state.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/state/shared_app.h"
#include "support/base/result.h"
#include "support/runtime/join_handle.h"

namespace hesk::assistant {

inline constexpr std::string_view kSignInToUseKelo = "Sign in with Lark to use Kelo.";

// Stores both texts unchanged when both hold more than white space, else clears them (a
// poisoned lock keeps what was there); the assistant's Ctrl hotkey is then asked for that state.
// An address over which the token would cross a network in the clear (plain http:// off this
// machine) or that is no web address at all is refused as every assistant request refuses it: the
// credentials are cleared, the hotkey is off, and the error says why.
support::Result<> kelo_set_credentials(KeloState& state, std::string_view server_url, std::string_view token);

// None or blank: no active thread; else the trimmed id.
void kelo_set_active_thread(KeloState& state, std::optional<std::string_view> thread_id);

// Sends one instruction: a blank message does nothing; without a connection (or with one the
// client refuses) one "kelo-error"; otherwise the stream runs as a task on the executor and the
// previous stream's transfer is cancelled. The task's handle is for tests; the command drops it.
std::optional<support::JoinHandle<void>> kelo_send(const shell::AppHandle& app, std::string_view message,
                                                   std::optional<std::string_view> thread_id);

// While idle: the next take is an assistant follow-up, and it starts. Otherwise nothing.
// "lock failed" when the dictation state's lock is poisoned.
support::Result<> kelo_followup_begin(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared);
// While recording: the take stops and runs its finish. Otherwise nothing. "lock failed" as above.
support::Result<> kelo_followup_end(const shell::AppHandle& app, std::shared_ptr<shell::SharedApp> shared,
                                    std::shared_ptr<backend_client::BackendState> backend);

}  // namespace hesk::assistant
