/*
 * Runs the dictation commands by reading a little shared state under a short lock and handing the
 * work to the shell's functions. Toggling picks start or stop from the current phase, and pasting
 * inserts a copy of the stored text. A poisoned lock found here becomes the text "lock failed".
 */
#include "desktop/dictation/dictation_commands.h"

#include "desktop/dictation/log_targets.h"

#include <optional>

#include <fmt/format.h>

#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/text_insertion.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/meeting_pill.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

// The lock is held only for the read: the start and the stop take it themselves.
support::Result<shell::AppPhase> read_phase(shell::SharedApp& shared) {
  auto guard = shared.record.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kLockFailedText));
  return guard->phase;
}

}  // namespace

support::Result<shell::AppSnapshot> toggle_recording(const shell::AppHandle& app,
                                                     std::shared_ptr<shell::SharedApp> shared,
                                                     std::shared_ptr<backend_client::BackendState> backend) {
  TRY_ASSIGN(const shell::AppPhase phase, read_phase(*shared));
  switch (phase) {
    // `shared` is copied into these calls, not moved, because the reply below still reads through
    // it; `backend` is not needed again and can be moved.
    case shell::AppPhase::idle: shell::begin_recording(shared, app); break;
    case shell::AppPhase::recording: shell::finish_recording(shared, app, std::move(backend)); break;
    case shell::AppPhase::processing: break;
  }
  return shell::app_state_for_command(app, *shared);
}

// The text is copied out and the lock released before the insertion, so a slow target application
// does not block whoever stores the next result. An empty stored text still counts as stored and
// goes on to the insertion; only an unset one gives false.
support::Result<bool> paste_latest(const shell::AppHandle& app, shell::LatestResult& latest) {
  std::optional<std::string> text;
  {
    auto guard = latest.text.lock();
    if (guard.poisoned()) return std::unexpected(std::string(kLockFailedText));
    text = *guard;
  }
  if (!text) {
    support::log::info(kDictationLog, "[paste_latest] nothing stored yet");
    return false;
  }
  support::log::info(kDictationLog, fmt::format("[paste_latest] pasting {} chars", text->size()));
  const shell::InsertOutcome inserted = shell::insert_into_focused_field(app, "paste_latest", *text);
  if (inserted.error) return std::unexpected(fmt::format("paste failed: {}", *inserted.error));
  return true;
}

// The result is that of the retry's start, passed on unchanged; the folders come from the
// application's shell environment.
support::Result<void> retry_recording(const shell::AppHandle& app, std::string_view audio_id,
                                      std::shared_ptr<shell::SharedApp> shared,
                                      std::shared_ptr<backend_client::BackendState> backend) {
  const auto env = shell::shell_environment(app);
  return shell::retry_audio_by_id(audio_id, std::move(shared), std::move(backend), app, *env->folders);
}

void focus_main_from_pill(const shell::AppHandle& app) { shell::focus_main_from_pill(app); }

}  // namespace hesk::dictation
