/*
 * Turns the locked dictation record into the value the front end sees, and that value into JSON.
 * The transition functions change the record and then build a snapshot from it, so their caller
 * must hold the record's lock throughout. Such a snapshot has no recording id and carries default
 * permission flags; app_state_payload fills both from other managed states, once the record's lock
 * is free. Both ways out, the command answer and the "app-state" event, pass through that step.
 */
#include "desktop/shell/state/app_snapshot.h"

#include <cmath>
#include <utility>

#include "core/prefs/prefs_file.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/permission_states.h"
#include "desktop/shell/state/shell_environment.h"

namespace hesk::shell {
namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

// JSON has no form for NaN or infinity, so such a confidence becomes null while its key stays
// present.
Value summary_json(const ProcessSummary& summary) {
  Object out;
  out.reserve(6);
  out.append_unchecked("transcript", summary.transcript);
  out.append_unchecked("polished", summary.polished);
  out.append_unchecked("model", summary.model);
  out.append_unchecked("confidence", std::isfinite(summary.confidence) ? Value(summary.confidence) : Value(nullptr));
  out.append_unchecked("transcribe_ms", summary.transcribe_ms);
  out.append_unchecked("polish_ms", summary.polish_ms);
  return out;
}

Value mode_json(const Mode& mode) {
  return Object{{"key", mode.key}, {"label", mode.label}, {"model", mode.model}, {"icon", mode.icon}};
}

Value history_json(const HistoryItem& item) {
  return Object{{"timestamp_ms", item.timestamp_ms},
                {"polished", item.polished},
                {"word_count", item.word_count},
                {"recording_seconds", item.recording_seconds},
                {"model", item.model},
                {"transcribe_ms", item.transcribe_ms},
                {"polish_ms", item.polish_ms},
                {"edit_count", item.edit_count}};
}

// Copies the value out under its lock. A poisoned lock reads the same as an empty slot, so callers
// need only one fallback.
template <class T>
std::optional<T> read_optional(support::Mutex<std::optional<T>>& slot) {
  auto guard = slot.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// build_app_snapshot copies it into each snapshot.
const std::vector<Mode>& mode_catalogue() {
  static const std::vector<Mode> catalogue{
      {"deepinfra-gemma-4-26b-a4b", "Gemma 4 26B A4B (DeepInfra)", "google/gemma-4-26B-A4B-it", "fast"}};
  return catalogue;
}

Value snapshot_json(const AppSnapshot& s) {
  Object out;
  // Room for the largest case: 18 keys that are always written plus the optional recording_id.
  // Raise it when adding a key.
  out.reserve(19);
  out.append_unchecked("state", s.state);
  // This key is left out when there is no value, whereas last_result and last_error below are
  // written as null.
  if (s.recording_id) out.append_unchecked("recording_id", *s.recording_id);
  out.append_unchecked("platform", s.platform);
  out.append_unchecked("current_mode", s.current_mode);
  out.append_unchecked("current_mode_label", s.current_mode_label);
  out.append_unchecked("current_model", s.current_model);
  out.append_unchecked("message_polish_mode", s.message_polish_mode);
  out.append_unchecked("auto_paste_supported", s.auto_paste_supported);
  out.append_unchecked("accessibility_granted", s.accessibility_granted);
  out.append_unchecked("microphone_granted", s.microphone_granted);
  out.append_unchecked("input_monitoring_granted", s.input_monitoring_granted);
  out.append_unchecked("screen_recording_granted", s.screen_recording_granted);
  Array modes;
  for (const Mode& mode : s.modes) modes.push_back(mode_json(mode));
  out.append_unchecked("modes", std::move(modes));
  out.append_unchecked("last_result", s.last_result ? summary_json(*s.last_result) : Value(nullptr));
  out.append_unchecked("last_error", s.last_error ? Value(*s.last_error) : Value(nullptr));
  Array history;
  for (const HistoryItem& item : s.history) history.push_back(history_json(item));
  out.append_unchecked("history", std::move(history));
  out.append_unchecked("total_words", s.total_words);
  out.append_unchecked("daily_streak", s.daily_streak);
  out.append_unchecked("avg_wpm", s.avg_wpm);
  return out;
}

// Takes only the phase, the last result and the last error from the record. History, totals and
// the current mode keep the defaults of AppSnapshot. The preferences are loaded on each call, so a
// caller holding the record's lock holds it during that load too.
AppSnapshot build_app_snapshot(const SharedAppRecord& record, const core::FolderProvider& folders) {
  AppSnapshot snapshot;
  snapshot.state = std::string(phase_label(record.phase));
  snapshot.message_polish_mode = core::load_prefs(folders).message_polish_mode;
  snapshot.modes = mode_catalogue();
  snapshot.last_result = record.last_result;
  snapshot.last_error = record.last_error;
  return snapshot;
}

// The last result is left alone, so the snapshot still shows the previous successful take.
AppSnapshot reset_to_idle_snapshot(SharedAppRecord& record, const core::FolderProvider& folders) {
  record.phase = AppPhase::idle;
  record.last_error.reset();
  record.recording_started_at.reset();
  return build_app_snapshot(record, folders);
}

AppSnapshot finish_with_result_snapshot(SharedAppRecord& record, ProcessSummary summary,
                                        const core::FolderProvider& folders) {
  record.phase = AppPhase::idle;
  record.last_result = std::move(summary);
  record.last_error.reset();
  record.recording_started_at.reset();
  return build_app_snapshot(record, folders);
}

// Keeps the last result beside the new error: a failed take does not erase the text of the one
// before it.
AppSnapshot fail_to_idle_snapshot(SharedAppRecord& record, std::string error, const core::FolderProvider& folders) {
  record.phase = AppPhase::idle;
  record.last_error = std::move(error);
  record.recording_started_at.reset();
  return build_app_snapshot(record, folders);
}

std::optional<AppSnapshot> abandon_processing_snapshot(SharedAppRecord& record, const core::FolderProvider& folders) {
  // The phase is checked before anything is written, so a call that comes after the take has
  // ended, or once a new recording runs, cannot disturb the record.
  if (record.phase != AppPhase::processing) return std::nullopt;
  record.phase = AppPhase::idle;
  record.recording_started_at.reset();
  record.last_error.reset();
  return build_app_snapshot(record, folders);
}

AppSnapshot app_state_payload(const AppHandle& app, const AppSnapshot& snapshot) {
  AppSnapshot out = snapshot;
  // Any id already in the snapshot is dropped first, so states other than recording and processing
  // carry none.
  out.recording_id.reset();
  // Without the managed permission state the flags keep the values they came with. Screen
  // recording is not overwritten in either case.
  if (auto permissions = app.try_state<PermissionStates>()) {
    const PermissionValues found = permissions->current();
    out.microphone_granted = found.microphone;
    out.accessibility_granted = found.accessibility;
    out.input_monitoring_granted = found.input_monitoring;
  }
  auto sessions = app.try_state<RecordingSessionState>();
  if (!sessions) return out;
  // Compares with the text that phase_label produced, so a renamed label there would silently lose
  // the recording id here.
  if (snapshot.state == "recording") {
    out.recording_id = read_optional(sessions->current_id);
  } else if (snapshot.state == "processing") {
    out.recording_id = read_optional(sessions->previous_id);
    // Also reached when the previous id's lock is poisoned, since read_optional reports that as
    // none.
    if (!out.recording_id) out.recording_id = read_optional(sessions->current_id);
  }
  return out;
}

support::Result<AppSnapshot> app_state_for_command(const AppHandle& app, SharedApp& shared) {
  AppSnapshot snapshot;
  {
    // The inner block ends this lock before app_state_payload takes the session locks, so the two
    // are never held together here.
    auto guard = shared.record.lock();
    if (guard.poisoned()) return std::unexpected(std::string("lock failed"));
    snapshot = build_app_snapshot(*guard, *shell_environment(app)->folders);
  }
  return app_state_payload(app, snapshot);
}

void emit_app_state(const AppHandle& app, const AppSnapshot& snapshot) {
  (void)app.shell().emit("app-state", snapshot_json(app_state_payload(app, snapshot)));
}

}  // namespace hesk::shell
