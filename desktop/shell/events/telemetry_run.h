#pragma once
// Run telemetry: the partial update of a run's record that the dictation pipeline and the edit
// watcher send as they learn facts about a run, the detached task that sends one, and the slot
// that remembers the last finished run so the next recording start can tell a quick re-record.
// Telemetry never affects a dictation: a patch that fails is only logged at debug level.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/backend_client/endpoint.h"
#include "support/http/client.h"
#include "support/json/record.h"
#include "support/runtime/worker_pool.h"

namespace hesk::shell {

// A start at most this long after the previous run finished counts as recording it again.
inline constexpr std::int64_t kQuickRerecordWindowMs = 29'999;

// One batch of facts about a run. Absent members are left out of the JSON; `finalize` is always
// written. The order of the members is the order on the wire.
struct TelemetryRunPatch {
  std::optional<std::string> recording_id;
  std::optional<std::string> device_id;
  std::optional<std::string> mode;
  std::optional<std::string> target_app;
  std::optional<std::string> platform;
  std::optional<std::string> app_version;
  std::optional<std::string> machine_class;
  std::optional<double> audio_seconds;  // a non-finite value goes out as null
  std::optional<std::int32_t> word_count;
  std::optional<std::int32_t> char_count;
  std::optional<std::int32_t> transcribe_ms;
  std::optional<std::int32_t> embed_ms;
  std::optional<std::int32_t> polish_ms;
  std::optional<std::int32_t> total_ms;
  std::optional<std::int32_t> paste_ms;
  std::optional<bool> success;
  std::optional<std::string> error_code;
  std::optional<bool> used_clipboard_fallback;
  std::optional<std::string> speech_provider;
  std::optional<std::string> speech_model;
  std::optional<std::string> speech_path;
  std::optional<bool> edit_detected;
  std::optional<std::string> edit_bucket;
  std::optional<std::int32_t> edit_distance_chars;
  std::optional<std::int32_t> edit_distance_words;
  std::optional<bool> accepted_as_is;
  std::optional<bool> deleted_entire_output;
  std::optional<bool> re_recorded_quickly;
  std::optional<bool> learning_candidate;
  std::optional<bool> learning_modal_shown;
  std::optional<bool> learning_confirmed;
  std::optional<bool> learning_dismissed;
  std::optional<bool> server_learning_saved;
  std::optional<bool> server_learning_blocked;
  std::optional<bool> has_numbers;
  std::optional<bool> has_currency;
  std::optional<bool> has_percent;
  std::optional<bool> has_email;
  std::optional<bool> has_url;
  std::optional<bool> has_code_like_terms;
  std::optional<bool> mixed_language;
  std::optional<bool> protected_term_hit;
  bool finalize = false;

  static support::json::RecordDescriptor<TelemetryRunPatch> describe();
};

// The compact JSON body of a patch.
std::string telemetry_patch_json(const TelemetryRunPatch& patch);

// Sends one patch and waits for it: the body of the detached task. A failure gives the DEBUG
// line "[telemetry] patch {run id}: {text}" and nothing else.
void send_telemetry_patch(const support::http::HttpClient& client, const backend_client::BackendEndpoint& endpoint,
                          const std::string& run_id, const TelemetryRunPatch& patch);

// Starts send_telemetry_patch on `executor` with a client of its own and returns at once; the
// task owns its arguments.
void spawn_patch_telemetry_run(support::WorkerPool& executor, support::http::HttpServices http,
                               backend_client::BackendEndpoint endpoint, std::string run_id, TelemetryRunPatch patch);

// The last finished dictation run, as the process-wide slot holds it.
struct FinishedRun {
  std::string run_id;
  std::int64_t finished_unix_ms = 0;
  // Set when the run needs no quick re-record patch; a stored run starts with it clear.
  bool flagged = false;
};

// After a run's closing patch: remembers it (flag clear), replacing any earlier run.
void remember_finished_run(std::string run_id, std::int64_t finished_unix_ms);
// The same for a run whose outcome is known: a run that succeeded is never patched as
// re-recorded (its flag is set).
void remember_finished_run(std::string run_id, std::int64_t finished_unix_ms, bool succeeded);

// At a recording start: takes the stored run out of the slot, leaving it empty, and gives the run
// id to patch when the stored run's flag is clear and `start_unix_ms` is at most 29,999 ms after
// its finish. The caller sends quick_rerecord_patch() for it through spawn_patch_telemetry_run.
std::optional<std::string> take_quick_rerecord_run(std::int64_t start_unix_ms);

// The patch a quick re-record sends: only `re_recorded_quickly` and `finalize`, both true.
TelemetryRunPatch quick_rerecord_patch();

// For tests: puts a run (flag included) into the slot, or empties it.
void set_finished_run_for_tests(std::optional<FinishedRun> run);

}  // namespace hesk::shell
