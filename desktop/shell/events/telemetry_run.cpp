/*
 * Encodes partial updates of a run record and sends them from a worker, and keeps the latest
 * finished run for the next recording start. A patch goes from the caller through
 * spawn_patch_telemetry_run to a pool task, which builds its own client and calls
 * send_telemetry_patch. Separately, remember_finished_run fills a mutex-guarded slot that
 * take_quick_rerecord_run empties. The two halves share no state; the caller joins them by sending
 * quick_rerecord_patch for the id it took.
 */
#include "desktop/shell/events/telemetry_run.h"

#include "desktop/shell/logging/log_targets.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "desktop/backend_client/voice_routes.h"
#include "support/log/log.h"
#include "support/sync/mutex.h"

namespace hesk::shell {

namespace {

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// callers need no setup step. Remembering and taking must both go through this one mutex.
support::Mutex<std::optional<FinishedRun>>& last_finished_run() {
  static support::Mutex<std::optional<FinishedRun>> slot;
  return slot;
}

}  // namespace

support::json::RecordDescriptor<TelemetryRunPatch> TelemetryRunPatch::describe() {
  namespace json = support::json;
  using P = TelemetryRunPatch;
  // Members reach the JSON only through this list, so a new one in the struct needs an entry here,
  // in the same position. As finalize is the one plain field, a default patch encodes as
  // {"finalize":false} and the quick re-record patch as
  // {"re_recorded_quickly":true,"finalize":true}.
  return json::record("TelemetryRunPatch", json::optional("recording_id", &P::recording_id).omit_when_empty(),
                      json::optional("device_id", &P::device_id).omit_when_empty(),
                      json::optional("mode", &P::mode).omit_when_empty(),
                      json::optional("target_app", &P::target_app).omit_when_empty(),
                      json::optional("platform", &P::platform).omit_when_empty(),
                      json::optional("app_version", &P::app_version).omit_when_empty(),
                      json::optional("machine_class", &P::machine_class).omit_when_empty(),
                      json::optional("audio_seconds", &P::audio_seconds).omit_when_empty(),
                      json::optional("word_count", &P::word_count).omit_when_empty(),
                      json::optional("char_count", &P::char_count).omit_when_empty(),
                      json::optional("transcribe_ms", &P::transcribe_ms).omit_when_empty(),
                      json::optional("embed_ms", &P::embed_ms).omit_when_empty(),
                      json::optional("polish_ms", &P::polish_ms).omit_when_empty(),
                      json::optional("total_ms", &P::total_ms).omit_when_empty(),
                      json::optional("paste_ms", &P::paste_ms).omit_when_empty(),
                      json::optional("success", &P::success).omit_when_empty(),
                      json::optional("error_code", &P::error_code).omit_when_empty(),
                      json::optional("used_clipboard_fallback", &P::used_clipboard_fallback).omit_when_empty(),
                      json::optional("speech_provider", &P::speech_provider).omit_when_empty(),
                      json::optional("speech_model", &P::speech_model).omit_when_empty(),
                      json::optional("speech_path", &P::speech_path).omit_when_empty(),
                      json::optional("edit_detected", &P::edit_detected).omit_when_empty(),
                      json::optional("edit_bucket", &P::edit_bucket).omit_when_empty(),
                      json::optional("edit_distance_chars", &P::edit_distance_chars).omit_when_empty(),
                      json::optional("edit_distance_words", &P::edit_distance_words).omit_when_empty(),
                      json::optional("accepted_as_is", &P::accepted_as_is).omit_when_empty(),
                      json::optional("deleted_entire_output", &P::deleted_entire_output).omit_when_empty(),
                      json::optional("re_recorded_quickly", &P::re_recorded_quickly).omit_when_empty(),
                      json::optional("learning_candidate", &P::learning_candidate).omit_when_empty(),
                      json::optional("learning_modal_shown", &P::learning_modal_shown).omit_when_empty(),
                      json::optional("learning_confirmed", &P::learning_confirmed).omit_when_empty(),
                      json::optional("learning_dismissed", &P::learning_dismissed).omit_when_empty(),
                      json::optional("server_learning_saved", &P::server_learning_saved).omit_when_empty(),
                      json::optional("server_learning_blocked", &P::server_learning_blocked).omit_when_empty(),
                      json::optional("has_numbers", &P::has_numbers).omit_when_empty(),
                      json::optional("has_currency", &P::has_currency).omit_when_empty(),
                      json::optional("has_percent", &P::has_percent).omit_when_empty(),
                      json::optional("has_email", &P::has_email).omit_when_empty(),
                      json::optional("has_url", &P::has_url).omit_when_empty(),
                      json::optional("has_code_like_terms", &P::has_code_like_terms).omit_when_empty(),
                      json::optional("mixed_language", &P::mixed_language).omit_when_empty(),
                      json::optional("protected_term_hit", &P::protected_term_hit).omit_when_empty(),
                      json::field("finalize", &P::finalize));
}

std::string telemetry_patch_json(const TelemetryRunPatch& patch) { return support::json::encode(patch); }

void send_telemetry_patch(const support::http::HttpClient& client, const backend_client::BackendEndpoint& endpoint,
                          const std::string& run_id, const TelemetryRunPatch& patch) {
  auto sent = backend_client::patch_telemetry_run(client, endpoint, run_id, support::json::to_value(patch));
  if (!sent) {
    support::log::debug(kShellLog, [&] { return fmt::format("[telemetry] patch {}: {}", run_id, sent.error()); });
  }
}

// The arguments are moved into the closure, so the task holds no reference to the caller's data
// and may outlive the call. The result of execute is dropped: if the pool does not take the task,
// the patch is not sent and nothing is logged here.
void spawn_patch_telemetry_run(support::WorkerPool& executor, support::http::HttpServices http,
                               backend_client::BackendEndpoint endpoint, std::string run_id, TelemetryRunPatch patch) {
  (void)executor.execute([http = std::move(http), endpoint = std::move(endpoint), run_id = std::move(run_id),
                          patch = std::move(patch)]() mutable {
    // The lambda is mutable so that the captured services can be moved into the client; a const
    // capture would not allow the move. The client lives until the blocking send has returned.
    const support::http::HttpClient client(std::move(http));
    send_telemetry_patch(client, endpoint, run_id, patch);
  });
}

// Passing false leaves the flag clear, so a run stored this way can still be reported as
// re-recorded.
void remember_finished_run(std::string run_id, std::int64_t finished_unix_ms) {
  remember_finished_run(std::move(run_id), finished_unix_ms, false);
}

void remember_finished_run(std::string run_id, std::int64_t finished_unix_ms, bool succeeded) {
  // The lock is held until the function returns, so a start on another thread sees either the
  // earlier run or this one, whole.
  auto slot = last_finished_run().lock();
  // A poisoned slot is left as it is.
  if (slot.poisoned()) return;
  *slot = FinishedRun{std::move(run_id), finished_unix_ms, succeeded};
}

std::optional<std::string> take_quick_rerecord_run(std::int64_t start_unix_ms) {
  std::optional<FinishedRun> run;
  {
    // Reading and clearing under one lock keeps two starts from both getting the same run. The
    // exchange empties the slot before the run is judged, so a flagged or too old run is used up
    // as well. The inner block releases the mutex before those checks.
    auto slot = last_finished_run().lock();
    if (slot.poisoned()) return std::nullopt;
    run = std::exchange(*slot, std::nullopt);
  }
  if (!run || run->flagged) return std::nullopt;
  // With a finish at 100,000, a start at 129,999 differs by 29,999 and still counts, while a start
  // at 130,000 does not. A start stamped before the finish gives a negative difference and counts
  // too.
  if (start_unix_ms - run->finished_unix_ms > kQuickRerecordWindowMs) return std::nullopt;
  return std::move(run->run_id);
}

TelemetryRunPatch quick_rerecord_patch() {
  TelemetryRunPatch patch;
  patch.re_recorded_quickly = true;
  patch.finalize = true;
  return patch;
}

void set_finished_run_for_tests(std::optional<FinishedRun> run) {
  auto slot = last_finished_run().lock();
  *slot = std::move(run);
}

}  // namespace hesk::shell
