#pragma once
// The post-paste edit watcher: after an insertion it follows the focused field for a while,
// keeps track of the inserted span as the user types, decides when editing is over and hands the
// final field text to the edit gate. One runs per insertion as a task on the executor; starting
// another cancels it, a new recording finalizes it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/shell/app_handle.h"
#include "desktop/vocabulary/edit_gate.h"
#include "desktop/vocabulary/edit_matching.h"
#include "desktop/vocabulary/edit_watch_reads.h"
#include "support/runtime/cancellation.h"
#include "support/time/clock.h"

namespace hesk::vocabulary {

// How long a watch may last, from the length of the output: longer texts take longer to revise.
struct WatchLimits {
  support::Duration max_watch{};
  support::Duration idle_without_edit{};
  support::Duration idle_after_edit{};
};
WatchLimits watch_limits(std::string_view output);

// What a watcher needs besides the app: where its reads and its meaningful edits go. The reads
// are made fresh for each watcher, so each has its own one-read-in-flight slot. Without a
// classification a meaningful edit ends at the gate (logged).
struct EditWatchDeps {
  std::function<std::shared_ptr<EditWatchReads>(const shell::AppHandle&)> make_reads;
  std::shared_ptr<EditClassification> classification;
};

struct EditWatchArgs {
  std::shared_ptr<backend_client::BackendState> backend;
  std::optional<std::string> run_id;
  std::string recording_id;
  std::string output;
  support::SteadyTime pasted_at{};
  EditWatchBaseline context;
  support::CancellationToken cancel;
  support::CancellationToken finalize;
  std::uint64_t generation = 0;
};

enum class WatchEnd { Stopped, OwnershipLost, Captured };

// The watch itself, on the calling thread.
WatchEnd watch_for_edit(const shell::AppHandle& app, const EditWatchArgs& args, EditWatchReads& reads,
                        EditClassification& classification);

// watch_for_edit, then the watcher's own entry leaves EditWatcherState (a newer one stays).
void run_edit_watch_task(const shell::AppHandle& app, const EditWatchArgs& args, const EditWatchDeps& deps);

// Registers a new watcher in EditWatcherState (cancelling the previous one) and runs it on the
// executor without waiting for it. Nothing happens when the program registered no such state.
void start_edit_watch(std::shared_ptr<backend_client::BackendState> backend, const shell::AppHandle& app,
                      std::optional<std::string> run_id, std::string recording_id, std::string output,
                      support::SteadyTime pasted_at, EditWatchBaseline context, EditWatchDeps deps);

}  // namespace hesk::vocabulary
