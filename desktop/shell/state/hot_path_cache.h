#pragma once
// What the dictation hot path reads without asking the backend: the dictation language, fetched
// once from the backend preferences after the backend is ready. Also the holder of the process
// statistics sampler behind the performance snapshot.

#include <memory>
#include <optional>
#include <string>

#include "desktop/backend_client/endpoint.h"
#include "desktop/shell/app_handle.h"
#include "platform/system_stats/sampler.h"
#include "support/sync/mutex.h"
#include "support/sync/rw_lock.h"

namespace hesk::shell {

// Managed state, a shared handle. Readers never wait: see hot_path_language.
struct HotPathCache {
  support::RwLock<std::string> language;
};

// The cached language; none while a writer holds the lock, when the state is missing or when the
// text is empty, so the reader uses its own default.
std::optional<std::string> hot_path_language(const AppHandle& app);

// Fetches the backend preferences once and spreads them: on success into the keyboard hook's record
// key, TrayCache (a poisoned
// lock skips it), the tray (refreshed with the current phase unless the dictation state is
// poisoned), the meeting Groq key and the cached language; on failure the language becomes empty
// and the Groq key is cleared. Blocks for the request: run it as a task.
void refresh_hot_path_cache(const AppHandle& app, const backend_client::BackendEndpoint& endpoint);
// Starts refresh_hot_path_cache on the executor and returns at once.
void spawn_refresh_hot_path_cache(const AppHandle& app, backend_client::BackendEndpoint endpoint);

// Managed state: the one process and system statistics sampler, guarded, which the performance
// snapshot refreshes; empty until the program puts one in.
struct PerformanceState {
  support::Mutex<std::unique_ptr<platform::SystemSampler>> sampler;
};

}  // namespace hesk::shell
