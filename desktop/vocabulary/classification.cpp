/*
 * Turns one meaningful edit into a backend request and spreads the parsed reply over telemetry,
 * events, the status bar and the retrain poll. classify_and_learn sends the body from
 * classify_edit_body and gives a successful reply to act_on_classification; a failed call stops
 * there, before any telemetry or event. The branches on the reply are mostly independent, so one
 * reply can emit several events. Where a branch presents the status bar, it does so before
 * emitting the event whose name equals the reason.
 */
#include "desktop/vocabulary/classification.h"

#include "desktop/vocabulary/log_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/dictation_trace/dictation_trace.h"
#include "desktop/backend_client/vocabulary_routes.h"
#include "desktop/shell/events/telemetry_run.h"
#include "desktop/shell/state/shell_environment.h"
#include "desktop/shell/status_bar/status_bar_window.h"
#include "desktop/vocabulary/edit_reports.h"
#include "desktop/vocabulary/retrain_poll.h"
#include "support/base/text.h"
#include "support/json/record.h"
#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {

using support::json::Array;
using support::json::Object;
using support::json::Value;

// An absent value still yields a Value, so its key stays in the object instead of disappearing.
template <class T>
Value or_null(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}

// Truncates to whole milliseconds and goes negative when `to` is before `from`; classify_edit_body
// clamps that case.
std::int64_t millis_between(support::SteadyTime from, support::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The stage metadata, keys in byte order.
Value capture_metadata(const WatchOutcome& watch, std::int64_t since_paste_ms) {
  const ObservationLog& log = watch.observations;
  const std::optional<OwnedSpan>& span = watch.context.owned_span;
  Object m;
  // Nothing here sorts the keys: a new one has to be inserted at its place in byte order by hand.
  m.append_unchecked("app_switched", Value(watch.app_switched));
  m.append_unchecked("boundary", or_null(watch.boundary));
  m.append_unchecked("capture_method", Value("ax"));
  m.append_unchecked("dropped_observation_count", Value(log.dropped()));
  m.append_unchecked("field_fingerprint", or_null(watch.context.field_fingerprint));
  m.append_unchecked("final_front_pid", or_null(watch.final_pid));
  m.append_unchecked("initial_pid", or_null(watch.context.target_pid));
  m.append_unchecked("matches_clipboard", Value(false));
  m.append_unchecked("observation_count", Value(log.total));
  // An empty log gives null, which keeps "nothing observed" apart from a measured span of 0 ms.
  m.append_unchecked("observation_span_ms", log.entries.empty() ? Value() : Value(log.span_ms()));
  m.append_unchecked("owned_span_len_chars", span ? Value(span->len_chars) : Value());
  m.append_unchecked("owned_span_start_chars", span ? Value(span->start_chars) : Value());
  // An empty baseline stands for a field that could not be read after the paste, the same test
  // decide_edit makes first.
  m.append_unchecked("post_paste_readable", Value(!watch.baseline.empty()));
  m.append_unchecked("retained_observation_count", Value(log.retained()));
  m.append_unchecked("saw_user_edit", Value(watch.edited));
  m.append_unchecked("time_since_paste_ms", Value(since_paste_ms));
  return Value(std::move(m));
}

void show(const shell::AppHandle& app, const LearningHooks& hooks, std::string_view reason) {
  if (hooks.present_status_bar) hooks.present_status_bar(app, reason);
}

// Only the SttError messages name the term, and is_repeat picks between the two. Correction leaves
// the switch and gets the general sentence at the end, so `shown` is ignored for it and for
// PolishError.
std::string learned_message(const backend_client::ClassifyEditResponse& reply, const std::string& shown) {
  switch (reply.classified()) {
    case backend_client::EditClass::SttError:
      return reply.is_repeat ? fmt::format("Added new spelling for \"{}\"", shown)
                             : fmt::format("Will recognise \"{}\" next time", shown);
    case backend_client::EditClass::PolishError: return "Updated writing preference";
    case backend_client::EditClass::Correction: break;
  }
  return "Remembered your correction";
}

// Reports the run in two steps: first the bucket that compares the output with the kept text, then
// the learning flags with `finalize` set. Without a run id there is no telemetry run to patch, and
// the events that follow are unaffected.
void send_patches(const shell::AppHandle& app, const MeaningfulEdit& edit,
                  const backend_client::ClassifyEditResponse& reply) {
  const std::optional<std::string>& run_id = edit.watch.run_id;
  if (!run_id) return;
  classify_edit_bucket(app, edit.endpoint, *run_id, edit.watch.output, edit.kept_text,
                       EditFlags{false, support::trim(edit.kept_text).empty(), false});
  shell::TelemetryRunPatch patch;
  // A notification, a review candidate, an ambiguous term or a pending id each count as something
  // put to the user. For a reply with only `learned` set, modal is false, learning_candidate true,
  // learning_confirmed false and server_learning_saved true; confirmation also takes at least one
  // review candidate.
  const bool modal = reply.notify || !reply.review_candidates.empty() || !reply.ambiguous_terms.empty() ||
                     reply.pending_id.has_value();
  patch.learning_modal_shown = modal;
  patch.learning_candidate = modal || reply.learned;
  patch.learning_confirmed = reply.learned && !reply.review_candidates.empty();
  patch.server_learning_saved = reply.learned;
  patch.finalize = true;
  shell::spawn_patch_telemetry_run(app.executor(), shell::shell_environment(app)->http, edit.endpoint, *run_id,
                                   std::move(patch));
}

}  // namespace

// The status bar's result is dropped on purpose: the events go out whether or not the window could
// be presented.
LearningHooks program_learning_hooks() {
  return LearningHooks{
      [](const shell::AppHandle& app, std::string_view reason) { (void)shell::present_status_bar(app, reason); },
      [](const shell::AppHandle& app, backend_client::BackendEndpoint endpoint) {
        spawn_retrain_poll(app, std::move(endpoint));
      }};
}

Value classify_edit_body(const MeaningfulEdit& edit, support::SteadyTime now) {
  const WatchOutcome& watch = edit.watch;
  // Clamped at 0 so that a `now` earlier than the paste never sends a negative age. The same
  // number goes into the trace metadata and the body, so the two agree.
  const std::int64_t since_paste_ms = std::max<std::int64_t>(0, millis_between(watch.pasted_at, now));
  core::DictationTrace trace = core::new_dictation_trace();
  core::push_trace_stage(trace, core::TraceStageInput{.stage = "edit_watch.capture",
                                                      .component = "desktop",
                                                      .function = "watch_for_edit",
                                                      .input = watch.output,
                                                      .output = edit.kept_text,
                                                      .reason = "focused-field value captured after paste",
                                                      .risk = "edit_capture",
                                                      .metadata = capture_metadata(watch, since_paste_ms)});
  Object body;
  body.append_unchecked("ai_output", Value(watch.output));
  body.append_unchecked("app_switched", Value(watch.app_switched));
  body.append_unchecked("capture_method", Value(edit.capture_method));
  if (watch.run_id) {
    const std::string_view run_id = support::trim(*watch.run_id);
    // A run id that is blank after trimming is left out entirely rather than sent as an empty
    // string.
    if (!run_id.empty()) body.append_unchecked("client_run_id", Value(std::string(run_id)));
  }
  body.append_unchecked("edit_trace_json", core::dictation_trace_to_json(std::move(trace)));
  body.append_unchecked("matches_clipboard", Value(false));
  // The field's prior text; the paster gives none for password fields.
  if (watch.context.before_text && !watch.context.before_text->empty()) {
    body.append_unchecked("prior_text", Value(*watch.context.before_text));
  }
  body.append_unchecked("recording_id", Value(watch.recording_id));
  body.append_unchecked("time_since_paste_ms", Value(since_paste_ms));
  body.append_unchecked("user_kept", Value(edit.kept_text));
  return Value(std::move(body));
}

// Telemetry goes first, then the events in a fixed order, then the retrain poll. Both hooks may be
// empty; the events are emitted all the same.
void act_on_classification(const shell::AppHandle& app, const MeaningfulEdit& edit,
                           const backend_client::ClassifyEditResponse& reply, const LearningHooks& hooks) {
  support::log::info(kEditWatchLog, [&] {
    return fmt::format(
        "[edit-watch] classify_result class={} promoted={} repeat={} learned={} notify={} reason={} pending={}",
        reply.edit_class, reply.promoted_count, reply.is_repeat, reply.learned, reply.notify, reply.reason,
        reply.pending_id ? fmt::format("Some(\"{}\")", *reply.pending_id) : std::string("None"));
  });
  send_patches(app, edit, reply);

  auto emit = [&](std::string_view name, Value payload) { app.events().emit(name, std::move(payload)); };

  // Only the first learned address is announced, and a blank one is not.
  if (!reply.learned_emails.empty() && !support::trim(reply.learned_emails.front()).empty()) {
    show(app, hooks, "email-learned");
    emit("email-learned", Value(Object{{"email", Value(reply.learned_emails.front())},
                                       {"message", Value("Email saved for next time")}}));
  }
  // An email has its own message above, so the vocabulary messages are held back whenever the
  // reply lists learned emails.
  if ((reply.notify || reply.learned) && reply.learned_emails.empty()) {
    const std::optional<std::string> term =
        reply.promoted_terms.empty() ? std::nullopt : std::optional<std::string>(reply.promoted_terms.front());
    // The toast needs both `notify` and a term that is not blank, while vocab-learned below goes
    // out for every reply that enters this branch. With learned=true, notify=false and no promoted
    // terms, only vocab-learned is emitted, and its term reads "your correction".
    if (reply.notify && term && !support::trim(*term).empty()) {
      emit("vocab-toast", Value(Object{{"kind", Value("added")}, {"term", Value(*term)}, {"source", Value("auto")}}));
    }
    const std::string shown = term.value_or("your correction");
    show(app, hooks, "vocab-learned");
    emit("vocab-learned", Value(Object{{"term", Value(shown)}, {"message", Value(learned_message(reply, shown))}}));
  }
  if (!reply.queued_terms.empty() && !support::trim(reply.queued_terms.front().term).empty()) {
    const auto& queued = reply.queued_terms.front();
    // Both counters are widened to signed 64 bits before subtracting, so a count above k gives a
    // negative number instead of wrapping. With k=3 and one sighting, remaining is 2.
    const std::int64_t remaining =
        static_cast<std::int64_t>(queued.k) - static_cast<std::int64_t>(queued.sighting_count);
    show(app, hooks, "vocab-queued");
    emit("vocab-queued", Value(Object{{"term", Value(queued.term)},
                                      {"remaining", Value(remaining)},
                                      {"sighting_count", Value(queued.sighting_count)},
                                      {"k", Value(queued.k)}}));
    support::log::info(kEditWatchLog, [&] {
      return fmt::format("[edit-watch] queued {} — {}/{} sightings, {} more to learn", queued.term,
                         queued.sighting_count, queued.k, remaining);
    });
  }
  // All candidates and detected changes travel in a single event, under the recording id of this
  // watch. The session id is sent even when absent, through or_null.
  if (!reply.review_candidates.empty()) {
    Array candidates;
    for (const auto& c : reply.review_candidates) candidates.push_back(support::json::to_value(c));
    Array changes;
    for (const auto& c : reply.changes) changes.push_back(support::json::to_value(c));
    show(app, hooks, "vocab-review");
    emit("vocab-review", Value(Object{{"candidates", Value(std::move(candidates))},
                                      {"detected_changes", Value(std::move(changes))},
                                      {"review_session_id", or_null(reply.review_session_id)},
                                      {"recording_id", Value(edit.watch.recording_id)}}));
    support::log::info(kEditWatchLog, [&] {
      return fmt::format("[edit-watch] review card: {} candidate(s), {} detected change(s)",
                         reply.review_candidates.size(), reply.changes.size());
    });
  }
  // Each ambiguous term gets an event of its own, carrying the recording id from the reply's entry
  // and not the one of this watch.
  for (const auto& ambiguous : reply.ambiguous_terms) {
    show(app, hooks, "vocab-confirm");
    emit("vocab-confirm", Value(Object{{"term", Value(ambiguous.corrected)},
                                       {"original", Value(ambiguous.original)},
                                       {"context", Value(ambiguous.context)},
                                       {"recording_id", Value(ambiguous.recording_id)}}));
    support::log::info(kEditWatchLog, [&] {
      return fmt::format("[edit-watch] asking user: {} → {} — ambiguous", ambiguous.original, ambiguous.corrected);
    });
  }
  // Also one event per entry. `term` is the form the user wanted and `wrong_replacement` the one
  // that had been put in its place, hence their order in the log line.
  for (const auto& negative : reply.negative_terms) {
    show(app, hooks, "vocab-wrong-fixed");
    emit("vocab-wrong-fixed",
         Value(Object{{"term", Value(negative.term)}, {"wrong_replacement", Value(negative.wrong_replacement)}}));
    support::log::info(kEditWatchLog, [&] {
      return fmt::format("[edit-watch] wrong correction fixed: {} → {} — alias deleted, retraining",
                         negative.wrong_replacement, negative.term);
    });
  }
  // Sent at most once per reply and without data, after the specific events. A pending id is
  // enough to trigger it, even if nothing was learned.
  if (reply.learned || reply.pending_id) emit("pending-edits-changed", Value());
  if (reply.learned) {
    // Only a learned edit starts the poll; a reply that merely queues a term or asks for
    // confirmation does not. promoted_count affects nothing but the log line below.
    if (hooks.start_retrain_poll) hooks.start_retrain_poll(app, edit.endpoint);
    if (reply.promoted_count > 0) {
      support::log::info(kEditWatchLog, [&] {
        return fmt::format("[vocabulary] learned {} promoted term(s); polish profile will pick them up",
                           reply.promoted_count);
      });
    }
  }
}

void classify_and_learn(const shell::AppHandle& app, const MeaningfulEdit& edit, const LearningHooks& hooks) {
  const support::http::HttpClient client(shell::shell_environment(app)->http);
  // The age of the edit is taken here, just before sending, so it includes the time spent in the
  // gate but not the request itself. The call holds the calling thread until it has a reply or an
  // error.
  auto reply = backend_client::classify_edit(client, edit.endpoint, classify_edit_body(edit, app.clock().now()));
  if (!reply) {
    support::log::warn(kEditWatchLog,
                       [&] { return fmt::format("[edit-watch] classify_edit call failed: {}", reply.error()); });
    return;
  }
  act_on_classification(app, edit, *reply, hooks);
}

}  // namespace hesk::vocabulary
