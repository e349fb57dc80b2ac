/*
 * Turns the end of a take into state and events that later actions read. A delivered run replaces
 * the last action and clears the cached failed run, while a failed run is cached only after its
 * recording has been found on disk. Each state is looked up with try_state and written under its
 * own lock; a missing state or a poisoned lock makes that write a silent no-op, so callers get no
 * sign of it.
 */
#include "desktop/dictation/last_results.h"

#include "desktop/dictation/log_targets.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

std::uint64_t now_ms(const shell::AppHandle& app) { return shell::diag_now_ms(app.clock()); }

}  // namespace

void emit_pipeline_error(const shell::AppHandle& app, std::string_view error,
                         const std::optional<std::string>& audio_id) {
  support::log::error(kDictationLog, fmt::format("[pipeline] error: {}", error));
  support::json::Object payload;
  // Without an id the key is left out of the payload altogether, not set to null.
  if (audio_id) payload["audio_id"] = *audio_id;
  payload["auto_hide_ms"] = kPipelineErrorHideMs;
  payload["message"] = shell::friendly_error_text(error);
  payload["raw_error"] = std::string(error);
  app.events().emit("voice-error", support::json::Value(std::move(payload)));
}

shell::ProcessSummary process_summary_of(const backend_client::VoiceDone& done) {
  // Negative times are raised to 0 before the cast, because a plain cast of -1 to an unsigned
  // 64-bit number would give 18446744073709551615.
  return shell::ProcessSummary{done.transcript,
                               done.polished,
                               done.model_used,
                               done.confidence.value_or(0.0),
                               static_cast<std::uint64_t>(std::max<std::int64_t>(done.transcribe_ms, 0)),
                               static_cast<std::uint64_t>(std::max<std::int64_t>(done.polish_ms, 0))};
}

void store_last_action(const shell::AppHandle& app, const backend_client::VoiceDone& done) {
  if (auto state = app.try_state<shell::LastActionState>()) {
    auto guard = state->action.lock();
    if (!guard.poisoned()) *guard = shell::DictationAction{now_ms(app), false, done.audio_id};
  }
  // The guard of the first state has been released by now, so the two locks are never held
  // together here and their order cannot deadlock.
  if (auto failed = app.try_state<shell::LastFailedVoiceActionState>()) {
    auto guard = failed->action.lock();
    if (!guard.poisoned()) guard->reset();
  }
}

void store_last_polish_action(const shell::AppHandle& app, shell::PolishedSelection action) {
  auto state = app.try_state<shell::LastActionState>();
  if (!state) return;
  auto guard = state->action.lock();
  if (guard.poisoned()) return;
  *guard = shell::TextPolishAction{now_ms(app), std::move(action.selected_text), std::move(action.polished_text),
                                   std::move(action.tone)};
}

bool saved_audio_exists(const core::FolderProvider& folders, std::string_view audio_id) {
  auto path = shell::saved_audio_path(folders, audio_id);
  if (!path) return false;
  // With an error_code the call does not throw: a file system failure, such as a folder that may
  // not be read, comes back as false like a file that is not there.
  std::error_code error;
  return std::filesystem::is_regular_file(*path, error);
}

void cache_failed_voice_action(const shell::AppHandle& app, shell::FailedVoiceRun run) {
  auto folders = shell::shell_environment(app)->folders;
  if (!run.audio_id || !saved_audio_exists(*folders, *run.audio_id)) {
    support::log::warn(kDictationLog,
                       fmt::format("[retry] failed voice action not cached — no saved audio for error_code={}",
                                   run.error_code.value_or("none")));
    return;
  }
  // Logged before the strings of run are moved into the state below, since a moved-from string no
  // longer has a dependable value.
  support::log::info(
      kDictationLog,
      fmt::format("[retry] cached failed voice action audio_id={} message_polish={} client_run_id={} error_code={} "
                  "target_app={}",
                  *run.audio_id, run.message_polish, run.client_run_id.value_or("none"),
                  run.error_code.value_or("none"), run.target_app.value_or("none")));
  auto state = app.try_state<shell::LastFailedVoiceActionState>();
  if (!state) return;
  auto guard = state->action.lock();
  if (guard.poisoned()) return;
  *guard = shell::FailedVoiceAction{*run.audio_id,
                                    std::move(run.error),
                                    std::move(run.error_code),
                                    std::move(run.target_app),
                                    std::move(run.client_run_id),
                                    run.message_polish,
                                    now_ms(app)};
}

}  // namespace hesk::dictation
