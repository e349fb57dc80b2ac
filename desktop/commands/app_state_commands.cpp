/*
 * Answers the commands that read or change the application's state: snapshots, recording, pasting
 * the latest result and retrying saved audio. The handlers look up the shared state on each call,
 * and a failed look-up ends the command with its error. The record is locked only to take
 * something out of it, a snapshot or the phase; tray, recording and JSON work comes after the lock
 * is let go.
 */
#include "desktop/commands/app_state_commands.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/managed.h"
#include "desktop/commands/system_commands.h"
#include "desktop/shell/app_snapshot.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/dictation_states.h"
#include "desktop/shell/saved_audio_retry.h"
#include "desktop/shell/shell_environment.h"
#include "desktop/shell/tray_menu.h"
#include "support/base/panic.h"
#include "support/log/log.h"

namespace hesk::commands {
namespace {

using support::json::Value;

constexpr std::string_view kLogTarget = "hesk_desktop::commands";

// The lock is held for the build alone: the tray and the session ids are read after it is let go.
support::Result<shell::AppSnapshot> locked_snapshot(const CommandContext& call, shell::SharedApp& shared) {
  auto guard = shared.record.lock();
  // A poisoned lock is answered as an error, so no snapshot is built from a record marked that
  // way.
  if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
  return shell::build_app_snapshot(*guard, *shell::shell_environment(call.app)->folders);
}

// Copies the phase out, so the guard is gone before the caller starts or ends a recording.
support::Result<shell::AppPhase> read_phase(shell::SharedApp& shared) {
  auto guard = shared.record.lock();
  if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
  return guard->phase;
}

Value answer(const CommandContext& call, const shell::AppSnapshot& snapshot) {
  return shell::snapshot_json(shell::app_state_payload(call.app, snapshot));
}

}  // namespace

// Makes a handler out of the steps several commands share. With `refresh_tray` the tray is
// refreshed from the same snapshot that is answered, so the two agree.
CommandBody snapshot_body(bool refresh_tray) {
  return [refresh_tray](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(shell::AppSnapshot snapshot, locked_snapshot(call, *shared));
    if (refresh_tray) shell::refresh_tray(call.app, snapshot.state);
    return answer(call, snapshot);
  };
}

void bind_app_state_commands(Dispatcher& dispatcher, const CommandServices& services) {
  if (!services.folders) support::panic("the app-state commands need the folders");
  // Copied so that the handlers below can hold them by value; they may run after `services` is
  // gone.
  std::shared_ptr<const core::FolderProvider> folders = services.folders;
  TextInserter insert_text = services.insert_text;

  dispatcher.bind("bootstrap", snapshot_body(true));
  dispatcher.bind("get_snapshot", snapshot_body(false));
  // Only one mode is offered, so the key names nothing to switch to; it is still required.
  CommandBody set_mode = snapshot_body(true);
  dispatcher.bind("set_mode", [set_mode](const CommandContext& call) {
    (void)call.args.string("key");
    return set_mode(call);
  });
  bind_permission_requests(dispatcher, services, snapshot_body(false));

  dispatcher.bind("toggle_recording", [](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    // Both states are fetched before anything is done, so a missing one fails the command without
    // touching the recording.
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    TRY_ASSIGN(shell::AppPhase phase, read_phase(*shared));
    switch (phase) {
      case shell::AppPhase::idle: shell::begin_recording(shared, call.app); break;
      case shell::AppPhase::recording: shell::finish_recording(shared, call.app, backend); break;
      case shell::AppPhase::processing: break;  // the take in hand finishes by itself
    }
    // The state right after the action; the tray follows from the paths that changed it.
    TRY_ASSIGN(shell::AppSnapshot snapshot, locked_snapshot(call, *shared));
    return answer(call, snapshot);
  });

  dispatcher.bind("paste_latest", [insert_text](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto latest, managed<shell::LatestResult>(call, "latest"));
    std::optional<std::string> text;
    {
      // Copied out, so a slow insertion never holds up the writers of the next result.
      TRY_ASSIGN(auto guard, latest->text.lock_or_error("lock failed"));
      text = *guard;
    }
    // Only a missing text counts as nothing stored; an empty string goes on to the insertion. This
    // test comes before the one for an inserter, so with nothing stored the answer is false even
    // when there is no inserter.
    if (!text) {
      support::log::info(kLogTarget, "[paste_latest] nothing stored yet");
      return Value(false);
    }
    // Logs the length only, so the text itself stays out of the log.
    support::log::info(kLogTarget, fmt::format("[paste_latest] pasting {} chars", text->size()));
    if (!insert_text) return std::unexpected(fmt::format("paste failed: {}", kNoTextInsertionText));
    if (auto inserted = insert_text(*text); !inserted) {
      return std::unexpected(fmt::format("paste failed: {}", inserted.error()));
    }
    return Value(true);
  });

  dispatcher.bind("retry_recording", [folders](const CommandContext& call) -> support::Result<Value> {
    TRY_ASSIGN(auto shared, managed<shell::SharedApp>(call, "state"));
    TRY_ASSIGN(auto backend, managed<backend_client::BackendState>(call, "backend"));
    // `folders` was checked for null at binding, so it can be dereferenced here.
    TRY(shell::retry_audio_by_id(call.args.string("audioId"), shared, backend, call.app, *folders));
    return Value();
  });
}

}  // namespace hesk::commands
