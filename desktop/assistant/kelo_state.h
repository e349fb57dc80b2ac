#pragma once
// The assistant's managed state and the small operations every assistant command shares: the
// connection rule (a direct endpoint from the environment wins over the stored credentials),
// the active thread and the error event.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend_client/assistant_routes.h"
#include "desktop/shell/app_handle.h"
#include "support/base/env.h"
#include "support/http/client.h"
#include "support/runtime/cancellation.h"
#include "support/sync/mutex.h"

namespace hesk::assistant {

inline constexpr std::string_view kKeloDirectVar = "TOLVANE_KELO_DIRECT";
inline constexpr std::string_view kKeloDirectTokenVar = "TOLVANE_KELO_DIRECT_TOKEN";
inline constexpr std::string_view kLogTarget = "hesk_desktop::assistant";

struct KeloCredentials {
  std::string server_url;
  std::string token;
  friend bool operator==(const KeloCredentials&, const KeloCredentials&) = default;
};

using KeloConnection = backend_client::AssistantConnection;

// Registered once at start-up, empty. Each field is guarded on its own and no operation holds
// two of the locks at once.
struct KeloState {
  support::Mutex<std::optional<std::string>> active_thread;
  support::Mutex<std::optional<KeloCredentials>> credentials;
  // Raised once per accepted send; only the stream of the current value may still emit.
  std::atomic<std::uint64_t> generation{0};
  // The transfer of the newest stream, cancelled by the next send so that a replaced stream
  // lets go of its connection at once instead of at its next byte.
  support::Mutex<std::shared_ptr<support::CancellationSource>> transfer;
};

// The direct endpoint when the environment names one, else the stored credentials; none when
// neither (or the credentials lock is poisoned). Reads the environment at every call.
std::optional<KeloConnection> resolve_kelo_connection(KeloState& state, const support::Env& env);

// Poisoned lock: the id is dropped.
void set_kelo_active_thread(KeloState& state, std::string id);
void clear_kelo_active_thread(KeloState& state);
// None when no thread is active or the lock is poisoned.
std::optional<std::string> kelo_active_thread(KeloState& state);

// "kelo-error" {"message"} to every window; a failed emit is ignored.
void emit_kelo_error(const shell::AppHandle& app, std::string_view message);

// The environment the assistant reads: the registered shell environment's, else the process's.
std::shared_ptr<const support::Env> kelo_environment(const shell::AppHandle& app);
// A client for assistant requests: deadlines on the application's clock, proxies from
// kelo_environment.
support::http::HttpClient kelo_http_client(const shell::AppHandle& app);

}  // namespace hesk::assistant
