/*
 * Picks one saved recording and starts it again, trying its sources in a fixed order until one of
 * them settles the request. Each source is a function that returns true when nothing more should
 * be tried and false to pass on to the next. The cached states are copied out under their locks,
 * and the retry starts after the lock is released. If the sources all pass, the newest saved WAV
 * is used, and if there is none the user is told so.
 */
#include "desktop/dictation/retry_latest_failed.h"

#include "desktop/dictation/log_targets.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "desktop/backend_client/backend_states.h"
#include "desktop/backend_client/voice_runs.h"
#include "desktop/dictation/last_results.h"
#include "desktop/dictation/saved_audio_folder.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/http/client.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

// retry_last_saved_audio reports its own refusals in the log; the chain ends either way.
void retry(const shell::AppHandle& app, const std::string& audio_id, std::optional<bool> message_polish,
           std::string_view source) {
  (void)shell::retry_last_saved_audio(app, audio_id, message_polish, source);
}

// False covers a missing backend or endpoint, a failed lookup, no failed run, and a run whose
// audio is not saved here; the local sources then get their turn.
bool from_backend(const shell::AppHandle& app, const shell::ShellEnvironment& env) {
  auto backend = app.try_state<backend_client::BackendState>();
  if (!backend) return false;
  auto endpoint = backend_client::current_backend_endpoint(*backend);
  if (!endpoint) return false;
  auto run = backend_client::fetch_latest_failed_voice_run(support::http::HttpClient(env.http), *endpoint);
  // Two levels of empty: the outer one is a failed lookup and is logged, the inner one means the
  // backend has no failed run and passes quietly.
  if (!run) {
    support::log::warn(kRetryLog, fmt::format("[retry] latest failed run lookup failed: {}", run.error()));
    return false;
  }
  if (!*run) return false;
  const backend_client::VoiceRun& found = **run;
  if (found.audio_id && saved_audio_exists(*env.folders, *found.audio_id)) {
    support::log::info(kRetryLog, fmt::format("[retry] DB-first latest failed run run_id={} audio_id={} mode={} "
                                              "attempts={} error_code={}",
                                              found.run_id, *found.audio_id, found.mode, found.attempt_count,
                                              found.error_code.value_or("none")));
    // The mode of the failed run is passed on explicitly, as true or false; the fallbacks without
    // a known mode pass no value.
    retry(app, *found.audio_id, found.mode == "message_polish", "latest_failed_db");
    return true;
  }
  support::log::warn(kRetryLog, fmt::format("[retry] DB latest failed run has no available audio run_id={} audio_id={}",
                                            found.run_id, found.audio_id.value_or("none")));
  return false;
}

bool from_cached_failure(const shell::AppHandle& app, const shell::ShellEnvironment& env) {
  auto state = app.try_state<shell::LastFailedVoiceActionState>();
  if (!state) return false;
  std::optional<shell::FailedVoiceAction> cached;
  {
    auto guard = state->action.lock();
    if (guard.poisoned() || !*guard) return false;
    // Copied so that the lock is free during the file check and the retry.
    cached = **guard;
  }
  if (!saved_audio_exists(*env.folders, cached->audio_id)) return false;
  const std::uint64_t now = shell::diag_now_ms(app.clock());
  // The age is unsigned, so a stored time later than now is shown as 0: with now 400 and at_ms 500
  // the subtraction would wrap to a huge number.
  support::log::info(
      kRetryLog, fmt::format("[retry] full reprocess from last failed audio audio_id={} message_polish={} "
                             "age_ms={} error_code={} raw_error={}",
                             cached->audio_id, cached->message_polish, now > cached->at_ms ? now - cached->at_ms : 0,
                             cached->error_code.value_or("none"), cached->error));
  retry(app, cached->audio_id, cached->message_polish, "last_failed");
  return true;
}

// True when the last action settled the chain (a retry, or the message that there is nothing).
bool from_last_dictation(const shell::AppHandle& app) {
  auto state = app.try_state<shell::LastActionState>();
  if (!state) return false;
  std::optional<shell::LastAction> last;
  {
    // A poisoned lock leaves `last` empty, which ends as "not settled" just below.
    auto guard = state->action.lock();
    if (!guard.poisoned()) last = *guard;
  }
  // Null when there is no last action or when it is of another kind than a dictation.
  const auto* dictation = last ? std::get_if<shell::DictationAction>(&*last) : nullptr;
  if (!dictation) return false;
  // Returns true although nothing is retried: the user has been told, and falling through could
  // run an unrelated older recording.
  if (!dictation->audio_id) {
    shell::emit_voice_error_message(app, kNoAudioToRetryMessage);
    return true;
  }
  support::log::info(kRetryLog,
                     fmt::format("[retry] full reprocess from last successful saved audio {}", *dictation->audio_id));
  retry(app, *dictation->audio_id, std::nullopt, "last_success");
  return true;
}

}  // namespace

void retry_latest_failed(const shell::AppHandle& app) {
  const auto env = shell::shell_environment(app);
  // The short-circuit keeps the order and stops at the first source that returns true, so at most
  // one retry is started.
  if (from_backend(app, *env) || from_cached_failure(app, *env) || from_last_dictation(app)) return;
  const auto folder = shell::audio_tmp_dir(*env->folders);
  // A missing audio folder is treated like an empty one.
  auto newest = folder ? newest_saved_wav(*folder) : std::nullopt;
  if (!newest) {
    shell::emit_voice_error_message(app, kNothingToRetryMessage);
    return;
  }
  support::log::info(kRetryLog,
                     fmt::format("[retry] no cached action; falling back to newest saved audio {}", *newest));
  retry(app, *newest, std::nullopt, "newest_wav");
}

}  // namespace hesk::dictation
