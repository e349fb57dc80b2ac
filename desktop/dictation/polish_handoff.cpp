/*
 * Sends a take's WAV and local transcript to the backend, follows the streamed answer and settles
 * the run. run_voice_polish_sse gathers the run's facts in a RunState, lends the WAV to the
 * request and passes the result to deliver on success or to fail_run on failure. Stream events are
 * for display; text reaches the focused field once, from deliver, after the answer is complete.
 * The session generation read at the start is compared again at delivery, so that a newer
 * recording prevents the paste. The WAV goes back to the caller on each return path.
 */
#include "desktop/dictation/polish_handoff.h"

#include "desktop/dictation/log_targets.h"

#include <fmt/format.h>

#include "core/app_version.h"
#include "core/dictation_trace/dictation_trace.h"
#include "core/dictation_trace/text_redaction.h"
#include "core/paths/device_id.h"
#include "core/prefs/prefs_file.h"
#include "desktop/backend_client/request.h"
#include "desktop/backend_client/voice_polish.h"
#include "desktop/backend_client/voice_runs.h"
#include "desktop/dictation/backend_endpoint_copy.h"
#include "desktop/dictation/dictation_states.h"
#include "desktop/dictation/failed_run.h"
#include "desktop/dictation/last_results.h"
#include "desktop/dictation/recording.h"
#include "desktop/shell/events/stream_handlers.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/state/shell_environment.h"
#include "support/base/text.h"
#include "support/base/utf8.h"
#include "support/http/client.h"
#include "support/json/value.h"
#include "support/log/log.h"

namespace hesk::dictation {
namespace {

using backend_client::VoiceDone;
using support::json::Object;
using support::json::Value;

std::string_view flag(bool value) { return value ? "true" : "false"; }

bool blank(std::string_view text) { return support::trim(text).empty(); }

// What the run keeps from its preparation for the steps after the answer.
struct RunState {
  // services and app are borrowed, so a RunState must not outlive the call that made it. Work
  // handed to the executor copies env and endpoint instead of referring to the run.
  const DictationServices& services;
  const shell::AppHandle& app;
  std::shared_ptr<const shell::ShellEnvironment> env;
  backend_client::BackendEndpoint endpoint;
  HandoffInputs inputs;
  // True for meeting and kelo runs: no field snapshot, no insertion and no message polish.
  bool local_suppressed = false;
  bool message_polish = false;
  // The session's counter when the run began; another value at delivery means that a newer
  // recording has started. It stays 0 without a session state, and then deliver makes no
  // comparison.
  std::uint64_t generation = 0;
  // The focused field's text before the request. None when the run is suppressed, when there is no
  // uia service or when the read gave nothing.
  std::optional<std::string> field_snapshot;
  SpeechSource source;
  // Null until the stream context exists. fail_run dereferences it, so no failure before that
  // point may go through fail_run.
  std::shared_ptr<std::atomic<bool>> error_emitted;
};

// Puts a time limit on the shared transport's requests, for the short reports around a run; the
// polish stream itself uses a client without these options.
support::http::HttpClient bounded_client(const shell::ShellEnvironment& env, support::Duration timeout) {
  support::http::RequestOptions options;
  options.timeout = timeout;
  return support::http::HttpClient(env.http, options);
}

std::uint64_t unix_ms(const shell::AppHandle& app) { return shell::diag_now_ms(app.clock()); }

// Limits the value before narrowing, so 3000000000 becomes 2147483647 and does not wrap to a
// negative number.
std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Records two stages in order: what is handed over, then the field text found before it. It must
// run while the inputs still hold the WAV, whose size it reads, and it copes with an absent
// transcript because it is called before that is checked.
Value handoff_trace(const RunState& run, std::int64_t snapshot_ms) {
  core::DictationTrace trace = core::new_dictation_trace();
  // The two arms differ in type, so the expression makes a temporary copy, and the reference keeps
  // that copy alive until the function ends.
  const std::optional<std::string>& transcript = run.inputs.stt ? run.inputs.stt->transcript : std::nullopt;
  Object first;
  first["local_asr_ms"] = run.inputs.stt && transcript ? run.inputs.stt->meta.duration_ms : std::uint64_t{0};
  first["message_polish"] = run.message_polish;
  first["path"] = "local_transcript";
  first["pre_transcript_chars"] = transcript ? support::count_scalars(*transcript) : 0;
  first["pre_transcript_present"] = transcript.has_value();
  first["pre_transcript_words"] = transcript ? support::count_words(*transcript) : 0;
  first["repair_mode"] = run.inputs.repair_mode.has_value();
  first["run_id"] = run.inputs.run_id ? Value(*run.inputs.run_id) : Value(nullptr);
  first["screen_context_chars"] = run.inputs.screen_context ? support::count_scalars(*run.inputs.screen_context) : 0;
  first["wav_bytes"] = run.inputs.wav.size();
  core::TraceStageInput handoff;
  handoff.stage = "desktop.pipeline.handoff";
  handoff.component = "desktop";
  handoff.function = "run_voice_polish_sse";
  if (transcript) handoff.output = *transcript;
  handoff.reason = "desktop handing audio/transcript candidate to backend";
  handoff.risk = "desktop_transcript_selection";
  handoff.metadata = Value(std::move(first));
  core::push_trace_stage(trace, std::move(handoff));

  Object second;
  // An empty field and a field that could not be read both count as not readable.
  second["readable"] = run.field_snapshot && !run.field_snapshot->empty();
  second["suppress_local"] = run.local_suppressed;
  core::TraceStageInput snapshot;
  snapshot.stage = "desktop.field.initial_snapshot";
  snapshot.component = "desktop";
  snapshot.function = "paster::read_focused_value_fast";
  if (run.field_snapshot) snapshot.output = *run.field_snapshot;
  snapshot.duration_ms = snapshot_ms;
  snapshot.reason = "field text before live typing/reconcile";
  snapshot.risk = "paste_context";
  snapshot.metadata = Value(std::move(second));
  core::push_trace_stage(trace, std::move(snapshot));
  return core::dictation_trace_to_json(std::move(trace));
}

void log_handoff(const RunState& run) {
  const std::optional<std::string>& transcript = run.inputs.stt ? run.inputs.stt->transcript : std::nullopt;
  std::string meta = "none";
  // A transcript can only come from stt, so this test also covers the stt access below.
  if (transcript) {
    const auto& m = run.inputs.stt->meta;
    meta = fmt::format("confidence={:.2f} mean_word_confidence={:.2f} meta_words={} model={} origin={}", m.confidence,
                       m.mean_word_confidence, m.word_count, m.model, backend_client::transcript_origin_text(m.origin));
  }
  support::log::info(
      kDictationLog,
      fmt::format("[pipeline] backend handoff run_id={} path=local_transcript wav_bytes={} pre_transcript_present={} "
                  "pre_chars={} pre_words={} message_polish={} repair_mode={} screen_context_chars={} meta={}",
                  run.inputs.run_id.value_or("none"), run.inputs.wav.size(), flag(transcript.has_value()),
                  transcript ? support::count_scalars(*transcript) : 0,
                  transcript ? support::count_words(*transcript) : 0, flag(run.message_polish),
                  flag(run.inputs.repair_mode.has_value()),
                  run.inputs.screen_context ? support::count_scalars(*run.inputs.screen_context) : 0, meta));
  // The size is divided as an integer: 1535 bytes print as 1KB and anything under 1024 as 0KB. The
  // transcript goes through log_excerpt, which shortens and redacts it.
  support::log::info(kDictationLog, fmt::format("[pipeline] → sending to backend: wav={}KB pre_transcript={}",
                                                run.inputs.wav.size() / 1024,
                                                transcript ? "\"" + log_excerpt(*transcript, kTranscriptLogChars) + "\""
                                                           : std::string("none (local speech failed)")));
}

// Needs a run id, which is dereferenced unchecked; deliver and fail_run call it only inside their
// own run id tests.
void remember_run(const RunState& run, bool success) {
  shell::remember_finished_run(*run.inputs.run_id, static_cast<std::int64_t>(unix_ms(run.app)), success);
}

// The order decides when several flags are set: kelo wins over meeting, and message polish is
// reported only when neither applies.
std::string_view telemetry_mode(const RunState& run) {
  if (run.inputs.kelo) return "kelo";
  if (run.inputs.meeting) return "meeting";
  return run.message_polish ? "message_polish" : "normal_voice";
}

// Needs a run id as well. The patch is filled in here and then moved to a task on the executor, so
// the caller does not wait for the request.
void send_success_telemetry(const RunState& run, const VoiceDone& done, bool used_clipboard) {
  shell::TelemetryRunPatch patch;
  patch.recording_id = done.recording_id;
  patch.device_id = core::load_device_id(*run.env->folders);
  patch.mode = std::string(telemetry_mode(run));
  patch.target_app = run.inputs.target_app;
  patch.platform = std::string(kTelemetryPlatform);
  patch.app_version = std::string(core::kHeskVersion);
  // Uses the size of the whole WAV, header included: 64000 bytes give 2.0 seconds.
  patch.audio_seconds = static_cast<double>(run.inputs.wav.size()) / 32000.0;
  patch.word_count = clamp_i32(static_cast<std::int64_t>(support::count_words(done.polished)));
  patch.char_count = clamp_i32(static_cast<std::int64_t>(support::count_scalars(done.polished)));
  patch.transcribe_ms = clamp_i32(done.transcribe_ms);
  patch.embed_ms = clamp_i32(done.embed_ms);
  patch.polish_ms = clamp_i32(done.polish_ms);
  patch.total_ms = clamp_i32(done.total_ms);
  // Success means that the backend returned text, whether or not it could be inserted.
  patch.success = !done.polished.empty();
  patch.used_clipboard_fallback = used_clipboard;
  patch.speech_provider = run.source.provider;
  patch.speech_model = run.source.model;
  patch.speech_path = run.source.path;
  set_text_features(patch, done.polished);
  patch.finalize = false;
  shell::spawn_patch_telemetry_run(run.app.executor(), run.env->http, run.endpoint, *run.inputs.run_id,
                                   std::move(patch));
}

// Builds the trace on the calling thread, where the run is still valid, and posts it from the
// executor. A failed post is only logged and changes nothing about the delivery.
void send_paste_trace(const RunState& run, const VoiceDone& done, bool pasted, bool used_clipboard,
                      std::string_view status, bool superseded) {
  core::DictationTrace trace = core::new_dictation_trace();
  Object metadata;
  metadata["initial_field_readable"] = run.field_snapshot && !run.field_snapshot->empty();
  metadata["message_polish"] = run.message_polish;
  metadata["output_pasted"] = pasted;
  metadata["output_status"] = std::string(status);
  metadata["superseded"] = superseded;
  metadata["suppress_local"] = run.local_suppressed;
  metadata["used_clipboard_fallback"] = used_clipboard;
  core::TraceStageInput stage;
  stage.stage = "desktop.final_insert";
  stage.component = "desktop";
  stage.function = "insert_text_prefer_direct";
  stage.output = done.polished;
  stage.reason = "desktop inserted the final server output once";
  stage.risk = "paste_insert";
  stage.metadata = Value(std::move(metadata));
  core::push_trace_stage(trace, std::move(stage));
  core::set_trace_metadata(trace, "paste_success", pasted);
  core::set_trace_metadata(trace, "output_status", std::string(status));
  Object body;
  body["dictation_trace_json"] = core::dictation_trace_to_json(std::move(trace));
  // The task owns copies of everything it uses, since run and done may be gone by the time it
  // starts.
  run.app.executor().execute(
      [env = run.env, endpoint = run.endpoint, recording_id = done.recording_id, body = Value(std::move(body))] {
        auto client = bounded_client(*env, kPasteReportTimeout);
        auto request = backend_client::backend_request(
            support::http::Method::Post, endpoint, fmt::format("/v1/observability/dictation/{}/trace", recording_id));
        request.json(body);
        auto sent = backend_client::send_expecting_success(client, request, "dictation paste trace patch",
                                                           "dictation paste trace patch failed:");
        if (!sent) {
          support::log::warn(kDictationLog,
                             fmt::format("[observability] dictation paste trace patch failed recording_id={}: {}",
                                         recording_id, sent.error()));
        }
      });
}

// Whether the process the take was aimed at still has the focus: the foreground process now,
// read as at the press, is the one locked then. A run that never looked for a target (a retry)
// goes where the focus is. A take that locked none (no window in front, or
// none that names its process) goes where the focus is only while that still holds: a process
// in front now is one the user went to after the press.
bool target_still_focused(const RunState& run) {
  if (!run.inputs.target_looked_up) return true;
  std::optional<std::uint32_t> now;
  // One service is asked, with accessibility preferred; uia is used only when there is no
  // accessibility service, not when that one returns no process.
  if (run.services.accessibility) {
    now = run.services.accessibility->foreground_process_id();
  } else if (run.services.uia) {
    now = run.services.uia->foreground_process_id();
  }
  // Process id 0 is treated as no process, so that it can match a take that locked no target.
  if (now && *now == 0) now.reset();
  // Compares the optionals themselves: two empty ones are equal. A target of 4120 with 4120 in
  // front passes, and no target with 4120 in front fails.
  if (now == run.inputs.target_pid) return true;
  support::log::info(kDictationLog,
                     fmt::format("[main] focus left the dictation target — keeping the text for paste "
                                 "(target_pid={} foreground={})",
                                 run.inputs.target_pid ? std::to_string(*run.inputs.target_pid) : std::string("none"),
                                 now ? std::to_string(*now) : std::string("none")));
  return false;
}

// Settles a finished run in a fixed order: insert, store for later actions, tell the UI, report to
// the backend. The steps depend on the pasted flag set by the first, so the insertion must stay
// ahead of the event and the reports. A superseded run is neither inserted nor stored, but it is
// still reported.
VoiceDone deliver(RunState& run, VoiceDone done) {
  // A reference into done, so done must not be moved from before the return.
  const std::string& polished = done.polished;
  auto session = run.app.try_state<shell::RecordingSessionState>();
  const bool superseded = session && session->generation.load() != run.generation;
  if (superseded) {
    support::log::info(kDictationLog,
                       fmt::format("[main] run superseded by a newer recording — skipping paste run_id={}",
                                   run.inputs.run_id.value_or("none")));
  }
  bool pasted = false;
  bool used_clipboard = false;
  if (!superseded && !run.local_suppressed) {
    support::log::info(kDictationLog,
                       fmt::format("[main] direct insert final server result ({} chars)", polished.size()));
    // Empty text or a changed focus is no error: pasted stays false and the text is left for a
    // manual paste.
    if (!polished.empty() && target_still_focused(run)) {
      InsertResult inserted = insert_into_focused_field(run.services, "main_final_insert", polished);
      used_clipboard = inserted.used_clipboard;
      if (inserted.error) {
        support::log::warn(kDictationLog, fmt::format("[main] final insert failed: {}", *inserted.error));
      } else {
        pasted = true;
      }
    }
  } else if (!superseded) {
    // Only suppressed runs get here, as superseded ones have been logged above.
    support::log::info(kDictationLog, "[main] meeting/kelo mode — skipping paste for polished chunk");
  }
  // Stored whether or not the insertion worked, so that the text can be pasted by hand. A
  // superseded run is kept out because it could overwrite the newer take's result, and an empty
  // one because it would erase the last usable text.
  if (!run.inputs.kelo && !superseded && !polished.empty()) {
    if (auto latest = run.app.try_state<shell::LatestResult>()) {
      auto guard = latest->text.lock();
      if (!guard.poisoned()) *guard = polished;
    }
    // This also drops a cached failed run, so an earlier failure can no longer be retried from
    // that cache.
    store_last_action(run.app, done);
    support::log::debug(kDictationLog, fmt::format("[main] result stored ({} chars) — {} to paste again",
                                                   polished.size(), kManualPasteKey));
    support::log::debug(kDictationLog,
                        fmt::format("[main] polished text: \"{}\"", log_excerpt(polished, kPolishedLogChars)));
  }
  // The manual paste wording is the default, replaced for a meeting chunk or a successful paste.
  // Meeting is tested first because its chunks are never pasted here.
  std::string status = "manual_paste";
  std::string message = fmt::format("Press {} to paste anywhere", kManualPasteKey);
  if (run.inputs.meeting) {
    status = "meeting_chunk";
    message = "Sent to meeting";
  } else if (pasted) {
    status = "pasted";
    message = "Pasted";
  }
  if (!run.inputs.kelo) {
    support::log::debug(kDictationLog, fmt::format("[main] voice-output status={}", status));
    Object payload;
    payload["message"] = message;
    payload["run_id"] = run.inputs.run_id ? Value(*run.inputs.run_id) : Value(nullptr);
    payload["status"] = status;
    run.app.events().emit("voice-output", Value(std::move(payload)));
    send_paste_trace(run, done, pasted, used_clipboard, status, superseded);
  }
  if (run.inputs.run_id) {
    auto client = bounded_client(*run.env, kPasteReportTimeout);
    // Sent on this thread, unlike the trace and the telemetry, so a slow backend can hold up the
    // return by the client's time limit. A failure is logged and the run still counts as
    // delivered.
    auto reported = backend_client::mark_voice_paste(client, run.endpoint, *run.inputs.run_id, pasted);
    if (reported) {
      support::log::info(kDictationLog, fmt::format("[voice-run] paste status updated run_id={} paste_success={}",
                                                    *run.inputs.run_id, pasted));
    } else {
      support::log::warn(kDictationLog, fmt::format("[voice-run] paste status update failed run_id={}: {}",
                                                    *run.inputs.run_id, reported.error()));
    }
    send_success_telemetry(run, done, used_clipboard);
    remember_run(run, !done.polished.empty());
  }
  return done;
}

// Closes a run whose stream gave no result. Telemetry and the finished-run record come first, so
// they cover every failure with a run id. If the stream has not already shown an error, it then
// looks for a recording to retry, caches the failed run and emits one voice-error event. The
// returned text carries the mark that an error was emitted in both cases.
std::string fail_run(RunState& run, const std::string& error) {
  if (run.inputs.run_id) {
    shell::TelemetryRunPatch patch;
    patch.success = false;
    patch.finalize = true;
    shell::spawn_patch_telemetry_run(run.app.executor(), run.env->http, run.endpoint, *run.inputs.run_id,
                                     std::move(patch));
    remember_run(run, false);
  }
  // The user has already been shown this failure. Going on would send a second event and mark the
  // run failed for a missing done.
  if (run.error_emitted->load()) return shell::mark_error_emitted(error);

  std::optional<std::string> audio_id;
  if (run.inputs.run_id) {
    auto client = bounded_client(*run.env, kFailureReportTimeout);
    // Three outcomes: an error when the request failed, false when the backend could not link the
    // failure to this run, and true when it was marked. Only the last one goes on to ask for the
    // recording's id.
    auto marked = backend_client::mark_voice_run_failed(client, run.endpoint, *run.inputs.run_id, error);
    if (!marked) {
      support::log::warn(kDictationLog, fmt::format("[retry] failed to mark missing-done run_id={}: {}",
                                                    *run.inputs.run_id, marked.error()));
    } else if (!*marked) {
      support::log::warn(kDictationLog, fmt::format("[retry] missing-done failure could not be linked to run_id={}",
                                                    *run.inputs.run_id));
    } else {
      auto latest = backend_client::fetch_latest_failed_voice_run(client, run.endpoint);
      if (!latest) {
        support::log::warn(kDictationLog, fmt::format("[retry] failed to mark missing-done run_id={}: {}",
                                                      *run.inputs.run_id, latest.error()));
      } else if (!*latest) {
        support::log::warn(kDictationLog, fmt::format("[retry] missing-done failure could not be linked to run_id={}",
                                                      *run.inputs.run_id));
      } else {
        const backend_client::VoiceRun& failed = **latest;
        support::log::warn(kDictationLog, fmt::format("[retry] marked voice run failed after missing done run_id={} "
                                                      "audio_id={} status={} attempts={}",
                                                      failed.run_id, failed.audio_id.value_or("none"), failed.status,
                                                      failed.attempt_count));
        // The backend's latest failed run may be another take's (one that failed meanwhile): its
        // audio would replay someone else's words here.
        if (failed.run_id == *run.inputs.run_id) {
          audio_id = failed.audio_id;
        } else {
          support::log::warn(kDictationLog,
                             fmt::format("[retry] latest failed run run_id={} is not this run run_id={}; "
                                         "its audio is not used",
                                         failed.run_id, *run.inputs.run_id));
        }
      }
    }
  }
  // Without the backend's copy (the request never got there, or its run is not this one) only
  // this take's own WAV can be retried: for a retry, the saved recording it came from.
  if (!audio_id && run.inputs.saved_audio_id) audio_id = run.inputs.saved_audio_id;
  // Last resort: save the WAV still held in memory, under the run id or a new UUID when there is
  // none. If saving fails, audio_id stays empty, the cache step below refuses the run with a
  // warning and the event carries null.
  if (!audio_id) {
    const std::string kept_id = run.inputs.run_id.value_or(core::new_uuid_v4());
    if (keep_take_audio(*run.env->folders, kept_id, run.inputs.wav)) audio_id = kept_id;
  }
  // Has to follow the saving above, because caching checks that the file exists, and precedes the
  // event so that a retry started from it finds the cached run.
  dictation::cache_failed_voice_action(
      run.app, shell::FailedVoiceRun{audio_id, error, std::string("sse_missing_done"), run.inputs.target_app,
                                     run.inputs.run_id, run.message_polish});
  Object payload;
  payload["audio_id"] = audio_id ? Value(*audio_id) : Value(nullptr);
  payload["auto_hide_ms"] = kPipelineErrorHideMs;
  payload["diagnostic"] = "SSE stream ended without a done event after audio capture";
  payload["error_code"] = "sse_missing_done";
  payload["message"] = "Audio saved. Processing failed.";
  payload["owned_by_tolvane"] = true;
  payload["raw_error"] = error;
  payload["retryable"] = true;
  payload["run_id"] = run.inputs.run_id ? Value(*run.inputs.run_id) : Value(nullptr);
  run.app.events().emit("voice-error", Value(std::move(payload)));
  // The caller receives the general text for a missing done; the precise error went out as
  // raw_error in the event.
  return shell::mark_error_emitted(kMissingDoneText);
}

}  // namespace

// Cuts first and redacts afterwards, so the limit applies to the original text and the result may
// differ in length from chars.
std::string log_excerpt(std::string_view text, std::size_t chars) {
  std::string cut = support::cut_to_chars(text, chars);
  // Both sizes are in bytes, so the ellipsis is added exactly when the cut removed something.
  if (cut.size() < text.size()) cut += "…";
  // One line each: a line naming a secret keeps only what comes before it.
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = cut.find('\n', start);
    // On the last line end is npos, and end - start is then a huge count that substr limits to the
    // rest of the text.
    out += core::redact_trace_line(std::string_view(cut).substr(start, end - start)).text;
    // Tested after the line has been added, so a text without a newline still gets its one pass.
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Fills in provider and path for telemetry. A value given by the metadata wins; otherwise the
// provider follows from the model's prefix or the origin, and the path from that provider. A model
// "local:Nemotron-x" with both fields blank gives "local_nemotron" and then "local_batch".
SpeechSource speech_source(const backend_client::TranscriptMeta& meta) {
  using backend_client::TranscriptOrigin;
  SpeechSource source;
  // Set first because the tests below read source.model. A blank model becomes "unknown", which
  // matches neither prefix, so the origin alone decides.
  source.model = blank(meta.model) ? "unknown" : meta.model;
  if (!blank(meta.provider)) {
    source.provider = meta.provider;
  } else if (source.model.starts_with("deepinfra:") || meta.origin == TranscriptOrigin::DictationHosted) {
    source.provider = "deepinfra";
  } else if (source.model.starts_with("local:") &&
             support::to_ascii_lower(source.model).find("nemotron") != std::string::npos) {
    source.provider = "local_nemotron";
  } else {
    source.provider = meta.origin == TranscriptOrigin::DictationLocal ? "local_whisper" : "unknown";
  }
  // Works on the provider settled above, so that step must come first. A provider outside the
  // known names, with no path given, ends as "unknown".
  if (!blank(meta.path)) {
    source.path = meta.path;
  } else if (source.provider == "deepinfra") {
    source.path = "http_batch";
  } else if (source.provider.starts_with("local_")) {
    source.path = "local_batch";
  } else {
    source.path = "unknown";
  }
  return source;
}

// Sets flags by looking for marks in the text, not by parsing it: an "@" and a "." anywhere are
// enough for has_email. The searches are case-sensitive, so "API" counts and "api" does not.
void set_text_features(shell::TelemetryRunPatch& patch, std::string_view polished) {
  const std::string_view text = support::trim(polished);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  bool digit = false;
  bool latin = false;
  // Going byte by byte is enough here: the bytes of a multi-byte UTF-8 character lie outside ASCII
  // and can match neither digits nor letters.
  for (char c : text) {
    digit = digit || (c >= '0' && c <= '9');
    latin = latin || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  bool devanagari = false;
  // Devanagari takes several bytes per character in UTF-8, so this pass decodes. A step without a
  // scalar is skipped by its length and sets nothing.
  for (std::size_t at = 0; at < text.size();) {
    support::Utf8Step step = support::decode_utf8_at(text, at);
    devanagari = devanagari || (step.scalar && *step.scalar >= 0x0900 && *step.scalar <= 0x097F);
    at += step.length;
  }
  // The words are searched with a leading space, so they match inside a sentence but not as the
  // first word of the trimmed text.
  const bool currency = has("\u20B9") || has("$") || has(" rupee") || has(" dollar");
  const bool email = has("@") && has(".");
  const bool url = has("http://") || has("https://") || has(".com");
  patch.has_numbers = digit;
  patch.has_currency = currency;
  patch.has_percent = has("%");
  patch.has_email = email;
  patch.has_url = url;
  patch.has_code_like_terms = has("_") || has("()") || has("API") || has("SQL");
  // Needs both scripts in the same text: one Devanagari character and one ASCII letter are enough,
  // while digits and punctuation do not count as Latin.
  patch.mixed_language = devanagari && latin;
  patch.protected_term_hit = currency || url || email;
}

// Returns the outcome in the result and never through an error value: error is empty on success.
// The label only marks the log line with the place the insertion came from.
InsertResult insert_into_focused_field(const DictationServices& services, std::string_view label,
                                       std::string_view text) {
  InsertResult result;
  if (!services.paster) {
    result.error = "text insertion is not available";
  } else if (auto inserted = services.paster->insert_text_prefer_direct(text); inserted) {
    result.used_clipboard = inserted->used_clipboard;
    return result;
  } else {
    // inserted was declared in the condition above and is still in scope in this branch, where it
    // holds the error.
    result.error = inserted.error();
  }
  // Only the two failure paths reach this point. Both report the clipboard as used, a value that
  // deliver passes on to the trace and the telemetry.
  result.used_clipboard = true;
  support::log::warn(kDictationLog, fmt::format("[{}] text insert failed: {}", label, *result.error));
  return result;
}

// Prepares the run, streams the request and settles the answer, all on the calling thread. The two
// early returns, for no endpoint and for no transcript, skip fail_run: they emit no event, cache
// nothing and leave the error and the WAV to the caller.
HandoffOutcome run_voice_polish_sse(const DictationServices& services, const shell::AppHandle& app,
                                    HandoffInputs inputs) {
  HandoffOutcome outcome;
  auto endpoint = copy_endpoint(inputs.backend.get());
  // Nothing has been moved out of inputs yet, so the WAV can be returned as it came.
  if (!endpoint) {
    outcome.result = std::unexpected(endpoint.error());
    outcome.wav = std::move(inputs.wav);
    return outcome;
  }
  // The values are matched to RunState's fields by position, so a field added or moved there needs
  // the same change here. From here on inputs is empty and run.inputs is the one to use.
  RunState run{
      services, app,    shell::shell_environment(app), *endpoint, std::move(inputs), false, false, 0, std::nullopt,
      {},       nullptr};
  // Must be set before the message polish choice and the field snapshot, which both depend on it.
  run.local_suppressed = run.inputs.meeting || run.inputs.kelo;
  if (auto session = app.try_state<shell::RecordingSessionState>()) run.generation = session->generation.load();
  // A suppressed run never uses message polish; otherwise the caller's choice wins over the saved
  // preference. The argument of value_or is always evaluated, so the preferences are loaded even
  // when the caller has chosen.
  run.message_polish =
      run.local_suppressed
          ? false
          : run.inputs.message_polish.value_or(core::load_prefs(*run.env->folders).message_polish_mode);
  outcome.message_polish = run.message_polish;
  support::log::debug(kDictationLog,
                      "[pipeline] target typing waits for final server output; stream tokens are preview-only");

  std::int64_t snapshot_ms = 0;
  // Read before the request, while the field still lacks this take's output. Meeting and kelo runs
  // skip the block and so leave the shared screen context as it was.
  if (!run.local_suppressed) {
    const support::SteadyTime before = app.clock().now();
    if (services.uia) run.field_snapshot = services.uia->read_focused_value_fast(std::nullopt);
    snapshot_ms = std::chrono::duration_cast<std::chrono::milliseconds>(app.clock().now() - before).count();
    if (auto context = app.try_state<ScreenContextState>()) {
      auto guard = context->text.lock();
      if (!guard.poisoned()) {
        // A blank or unreadable field clears the stored context, so that text from an earlier
        // take's field does not linger as the current one.
        if (run.field_snapshot && !blank(*run.field_snapshot)) {
          *guard = run.field_snapshot;
        } else {
          guard->reset();
        }
      }
    }
  }
  log_handoff(run);

  shell::PolishStreamContext context(app);
  context.stream_run_id = run.inputs.run_id.value_or("");
  context.target_app = run.inputs.target_app;
  context.client_run_id = run.inputs.run_id;
  context.session_generation = run.generation;
  context.suppress_voice_done = run.inputs.kelo;
  context.message_polish = run.message_polish;
  // Both sides hold the same flag, so one set through the stream context is visible to fail_run.
  run.error_emitted = context.error_emitted;
  // Built before the WAV is moved into the request, as it records the WAV's size.
  Value trace = handoff_trace(run, snapshot_ms);

  // The request relies on a local transcript, so a run without one stops here and nothing is sent.
  if (!run.inputs.stt || !run.inputs.stt->transcript) {
    outcome.result = std::unexpected(std::string(kNoLocalTranscriptText));
    outcome.wav = std::move(run.inputs.wav);
    return outcome;
  }
  run.source = speech_source(run.inputs.stt->meta);
  support::log::info(kDictationLog, "[pipeline] sending WAV + local transcript to backend");

  backend_client::PolishInputs polish;
  // Lent to the request and taken back after it: the steps after the answer still need it.
  polish.wav = std::move(run.inputs.wav);
  polish.client_trace = std::move(trace);
  polish.target_app = run.inputs.target_app;
  polish.client_run_id = run.inputs.run_id;
  polish.pre_transcript = run.inputs.stt->transcript;
  polish.pre_transcript_meta = run.inputs.stt->meta;
  polish.repair_mode = run.inputs.repair_mode;
  polish.screen_context = run.inputs.screen_context;
  polish.message_polish = run.message_polish;
  support::http::HttpClient client(run.env->http);
  // The backend holds the recording once its answer streams, or when its error names the copy
  // it saved. A refused status (its error comes first, naming no copy) or a request that never
  // got an answer leaves the take with this program alone. The observer runs on this thread.
  bool backend_holds_audio = false;
  bool kept_here = false;
  backend_client::VoiceObserver shown = shell::polish_stream_observer(context);
  // An error before the backend held the take is shown at once; the take is saved first, so that
  // the error names the recording a retry replays (a retry's own saved file is already there).
  auto observer = [&](backend_client::VoiceStreamEvent event) {
    // Points into the observer's own copy of the event, so an id written through it is part of
    // what shown receives at the end.
    auto* error = std::get_if<backend_client::VoiceStreamError>(&event);
    // Any event but an error counts, and so does an error naming a recording. If the first event
    // is an error without an id, the flag stays false and the take is saved below; if text came
    // first, it is not.
    if (!error || error->audio_id) backend_holds_audio = true;
    if (error && !backend_holds_audio && !kept_here) {
      // A retry reuses its existing file, so nothing is written and kept_here stays false.
      if (run.inputs.saved_audio_id) {
        error->audio_id = run.inputs.saved_audio_id;
      } else if (run.inputs.run_id && keep_take_audio(*run.env->folders, *run.inputs.run_id, polish.wav)) {
        // The id is set only after the file was written, so the error never names a recording
        // whose saving failed.
        error->audio_id = run.inputs.run_id;
        kept_here = true;
      }
    }
    shown(std::move(event));
  };
  // The observer refers to locals of this function, which is sound because the call uses it on
  // this thread and returns before they go away.
  auto result = backend_client::stream_voice_polish(client, run.endpoint, polish, observer);
  outcome.audio_sent = backend_holds_audio;
  outcome.kept_here = kept_here;
  // Has to come before deliver and fail_run: the first derives the audio length from the WAV, and
  // the second may write it to disk.
  run.inputs.wav = std::move(polish.wav);
  if (result) {
    outcome.result = deliver(run, std::move(*result));
  } else {
    outcome.result = std::unexpected(fail_run(run, result.error()));
  }
  // Moved out last, when no later step needs it, so the caller owns the WAV after success and
  // failure alike.
  outcome.wav = std::move(run.inputs.wav);
  return outcome;
}

}  // namespace hesk::dictation
