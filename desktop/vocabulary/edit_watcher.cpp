/*
 * Polls the focused field after a paste until a cancel, a finalize, a change of application, a
 * lost span, an emptied field or a time limit ends the watch. start_edit_watch registers the
 * watcher and queues run_edit_watch_task, which runs watch_for_edit on the executor and then
 * clears the registration. The loop keeps the newest accepted text and an observation log; after
 * it, either the lost span is reported or the outcome goes to capture_edit. A cancel ends the
 * watch silently, but is no longer looked at once the loop is left.
 */
#include "desktop/vocabulary/edit_watcher.h"

#include "desktop/vocabulary/log_targets.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/vocabulary/blocking_ax.h"
#include "support/base/text.h"
#include "support/log/log.h"

namespace hesk::vocabulary {
namespace {

using namespace std::chrono_literals;

// The field settles after the paste before the watch reads it.
constexpr support::Duration kStartDelay = 400ms;
// Waits before the second and third thorough read, used only when the field came back empty or
// unreadable.
constexpr support::Duration kFirstRetryDelay = 300ms;
constexpr support::Duration kSecondRetryDelay = 500ms;
// The rate at the start and again after each change of the field's text.
constexpr support::Duration kFastPoll = 50ms;
constexpr support::Duration kSlowPoll = 200ms;
// A field still for this long is polled at the slow rate.
constexpr support::Duration kQuietBeforeSlowPoll = 2s;
// A read slower than this makes the poll back off to twice the read time.
constexpr support::Duration kSlowRead = 100ms;
// An emptied field stays empty this long before the watch takes it as sent or cleared.
constexpr support::Duration kClearedBoundary = 400ms;
// Once the user edits, the watch may run this long however busy they stay.
constexpr support::Duration kMaxWatchWhileEditing = 120s;

// Word counts below the floor get the shortest limits, above the cap the longest.
constexpr std::size_t kLimitWordsFloor = 15;
constexpr std::size_t kLimitWordsCap = 80;

std::string optional_debug(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", support::debug_quote(*value)) : std::string("None");
}

std::int64_t whole_ms(support::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
std::int64_t whole_seconds(support::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The limits have fractions of a second, such as 47.5, so the value goes through a floating-point
// duration before it is cast to the clock's type.
support::Duration seconds(double s) {
  return std::chrono::duration_cast<support::Duration>(std::chrono::duration<double>(s));
}

enum class Wake { Cancel, Finalize, Interval };

// Either token wakes the poll wait; a cancel wins over a finalize that came at the same time,
// since a cancelled watcher must not report.
class PollWait {
 public:
  PollWait(support::CancellationToken cancel, support::CancellationToken finalize)
      : cancel_(std::move(cancel)), finalize_(std::move(finalize)) {
    // Both callbacks cancel a copy of the same source, so one wait can listen to two tokens. The
    // source is not reset: after either signal later waits would no longer pause, so the loop has
    // to end on Cancel and Finalize.
    on_cancel_ = cancel_.on_cancel([wake = wake_]() mutable { wake.cancel(); });
    on_finalize_ = finalize_.on_cancel([wake = wake_]() mutable { wake.cancel(); });
  }

  Wake wait(support::Clock& clock, support::Duration interval) {
    (void)wake_.token().wait_until(clock, clock.now() + interval);
    // The result of the wait is dropped because it cannot tell which token fired; the two tokens
    // themselves are asked.
    if (cancel_.is_cancelled()) return Wake::Cancel;
    if (finalize_.is_cancelled()) return Wake::Finalize;
    return Wake::Interval;
  }

 private:
  support::CancellationToken cancel_;
  support::CancellationToken finalize_;
  support::CancellationSource wake_;
  // Declared after the source, so the registrations are destroyed before it.
  support::CancellationRegistration on_cancel_;
  support::CancellationRegistration on_finalize_;
};

}  // namespace

WatchLimits watch_limits(std::string_view output) {
  const std::size_t words = support::count_words(output);
  // The count is raised to the floor before the floor is subtracted, or a short text would wrap
  // the unsigned value. x runs from 0 to 65.
  const double x = static_cast<double>(std::min(std::max(words, kLimitWordsFloor), kLimitWordsCap) - kLimitWordsFloor);
  // In the order built, 40 words (x = 25) give 47.5, 25 and 21.5 seconds; 15 words or fewer give
  // 30, 20 and 18. At 80 words and above it is 75.5, 33 and 27.1, so the word cap takes hold
  // before the limits of 90, 45 and 35 do.
  return WatchLimits{seconds(std::min(30.0 + 0.7 * x, 90.0)), seconds(std::min(20.0 + 0.2 * x, 45.0)),
                     seconds(std::min(18.0 + 0.14 * x, 35.0))};
}

// Blocks its thread for the whole watch. Stopped means cancelled with nothing reported,
// OwnershipLost that only the lost-span patch was requested, and Captured that the outcome was
// handed to capture_edit.
WatchEnd watch_for_edit(const shell::AppHandle& app, const EditWatchArgs& args, EditWatchReads& reads,
                        EditClassification& classification) {
  support::Clock& clock = app.clock();
  const std::string& id = args.recording_id;
  // A copy, since a late first read below may still fill in the field text and the span.
  EditWatchBaseline context = args.context;

  if (!sleep_or_cancel(clock, kStartDelay, args.cancel)) {
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] watcher cancelled before start for {}", id));
    return WatchEnd::Stopped;
  }
  const auto focused_after_paste = reads.foreground_pid("focused_pid after-paste").pid;
  // The paste's own target wins; the process in front now is only a fallback. If neither is known,
  // the checks for a switched application and a dead target below are off.
  const std::optional<std::uint32_t> watch_pid = context.target_pid ? context.target_pid : focused_after_paste;

  std::string baseline = context.field_text;
  if (baseline.empty()) {
    auto value = reads.focused_value(false, watch_pid, "read_focused_value_first initial");
    const support::Duration retry_delays[] = {kFirstRetryDelay, kSecondRetryDelay};
    const char* retry_labels[] = {"read_focused_value_first retry1", "read_focused_value_first retry2"};
    // At most three thorough reads in all, the later two after 300 and 500 ms; the first one with
    // text ends the retries.
    for (std::size_t retry = 0; retry < 2 && (!value || value->empty()); ++retry) {
      if (!sleep_or_cancel(clock, retry_delays[retry], args.cancel)) {
        support::log::info(kEditWatchLog,
                           fmt::format("[edit-watch] watcher cancelled during initial retry for {}", id));
        return WatchEnd::Stopped;
      }
      value = reads.focused_value(false, watch_pid, retry_labels[retry]);
    }
    baseline = value.value_or(std::string());
    if (!baseline.empty()) {
      context.field_text = baseline;
      // The span has to be sought again in the text just read. Without one, match_owned_span would
      // answer "anchor_missing" at the first changed read and end the watch.
      context.owned_span = find_output_span(context.before_text, baseline, args.output);
    }
  }

  const WatchLimits limits = watch_limits(args.output);
  support::log::info(kEditWatchLog,
                     fmt::format("[edit-watch] word_count={} max={}s no_edit_idle={}s post_edit_idle={}s",
                                 support::count_words(args.output), whole_seconds(limits.max_watch),
                                 whole_seconds(limits.idle_without_edit), whole_seconds(limits.idle_after_edit)));
  support::log::info(kEditWatchLog,
                     fmt::format("[edit-watch] watching {} — target_pid={} focused_after_paste={} initial field "
                                 "readable: {} (len={})",
                                 id, optional_debug(context.target_pid), optional_debug(focused_after_paste),
                                 !baseline.empty(), baseline.size()));

  std::string latest = baseline;
  // Taken after the start delay and the retries, so neither counts against the limits.
  const support::SteadyTime start = clock.now();
  support::SteadyTime last_change = start;
  support::Duration interval = kFastPoll;
  std::optional<support::SteadyTime> cleared_at;
  bool edited = false;
  std::optional<std::string> boundary;
  bool app_switched = false;
  std::optional<std::string> ownership_lost;
  std::optional<std::uint32_t> last_focus_pid = watch_pid;
  bool finalize_requested = false;
  ObservationLog observations;
  const auto ms_since_start = [&] { return static_cast<std::uint64_t>(whole_ms(clock.now() - start)); };

  PollWait poll(args.cancel, args.finalize);
  // A finalize that is already set skips polling altogether and goes straight to the last read
  // below.
  if (args.finalize.is_cancelled()) {
    finalize_requested = true;
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] finalize requested for {}", id));
  }
  while (!finalize_requested) {
    const Wake wake = poll.wait(clock, interval);
    if (wake == Wake::Cancel) {
      support::log::info(kEditWatchLog, fmt::format("[edit-watch] watcher cancelled for {}", id));
      return WatchEnd::Stopped;
    }
    if (wake == Wake::Finalize) {
      finalize_requested = true;
      support::log::info(kEditWatchLog, fmt::format("[edit-watch] finalize requested for {}", id));
      break;
    }

    // An absent read tells neither a switch nor a dead target: the tick goes on to the field.
    const ForegroundRead foreground = reads.foreground_pid("focused_pid poll");
    const std::optional<std::uint32_t> current_pid = foreground.pid;
    // Tested before the field is read, so that text from another application is not taken for an
    // edit. Both ids must be known; the newest text stays that of an earlier tick.
    if (watch_pid && current_pid && *current_pid != *watch_pid) {
      boundary = "app_switched";
      app_switched = true;
      support::log::info(kEditWatchLog, fmt::format("[edit-watch] app boundary for {} — initial_pid={} now_pid={}", id,
                                                    optional_debug(watch_pid), optional_debug(current_pid)));
      break;
    }
    // Only an answered read counts here. This end sets no boundary, so the outcome looks like one
    // that ran out of time.
    if (watch_pid && foreground.answered && (!current_pid || *current_pid == 1)) {
      support::log::info(kEditWatchLog,
                         fmt::format("[edit-watch] target process pid={} appears dead — finalizing early", *watch_pid));
      break;
    }

    const support::SteadyTime read_started = clock.now();
    std::optional<std::string> read;
    if (watch_pid) {
      read = reads.focused_value(true, watch_pid, "read_focused_value_fast target-pid poll");
      // The fast read sees only the focused element, so an empty or absent result is checked with
      // the thorough one. With an empty baseline the extra read is skipped.
      if ((!read || read->empty()) && !baseline.empty()) {
        // An emptied field stays read as empty when the thorough read comes back absent.
        auto thorough = reads.focused_value(false, watch_pid, "read_focused_value_first target-pid fallback");
        if (thorough) read = std::move(thorough);
      }
    } else if (foreground.answered && current_pid != last_focus_pid) {
      last_focus_pid = current_pid;
      read = reads.focused_value(false, std::nullopt, "read_focused_value_first focus-change");
    } else {
      read = reads.focused_value(true, std::nullopt, "read_focused_value_fast poll");
    }
    // Covers the thorough fallback as well, so two moderate reads can together count as slow.
    const support::Duration read_time = clock.now() - read_started;
    // A read of 150 ms makes the interval 300 ms. That is above the slow rate, so later slow reads
    // do not raise it again until a change has reset it to 50 ms.
    if (read_time > kSlowRead && interval < kSlowPoll) {
      interval = std::chrono::milliseconds(2 * whole_ms(read_time));
      support::log::debug(kEditWatchLog, fmt::format("[edit-watch] AX slow ({}ms) — adapting poll to {}ms",
                                                     whole_ms(read_time), whole_ms(interval)));
    }

    // Only a value read counts: an absent read leaves latest, and an emptied field, as they were.
    const support::SteadyTime now = clock.now();
    if (read && *read != latest) {
      const std::string& value = *read;
      // Any change restarts the idle time, even one that brings the field back to its baseline.
      last_change = now;
      interval = kFastPoll;
      // Set only when the text changes, so repeated empty reads keep the time of the first one,
      // and returning text cancels the countdown.
      cleared_at = value.empty() ? std::optional(now) : std::nullopt;
      if (value != baseline) {
        if (!edited) {
          support::log::info(kEditWatchLog,
                             fmt::format("[edit-watch] first edit observed for {}; waiting {}s after the last change "
                                         "before classify",
                                         id, whole_seconds(limits.idle_after_edit)));
        }
        // Not reset within the loop: after a first edit the editing limits stay in force even if
        // the user undoes it.
        edited = true;
      }
      // An emptied field comes back as "nothing new" rather than as a lost span, which leaves it
      // to the cleared-field check below.
      auto matched = match_owned_span(observations, context, baseline, value, ms_since_start());
      if (!matched) {
        ownership_lost = matched.error();
        support::log::info(
            kEditWatchLog,
            fmt::format("[edit-watch] ownership lost for {} — {}; refusing changed field state", id, *ownership_lost));
        break;
      }
      latest = value;
    } else if (now - last_change > kQuietBeforeSlowPoll) {
      interval = kSlowPoll;
    }

    // Also reached on ticks whose read was absent, so the 400 ms go on counting from the first
    // empty read.
    if (cleared_at && now - *cleared_at >= kClearedBoundary) {
      boundary = "field_cleared";
      support::log::info(kEditWatchLog, fmt::format("[edit-watch] field-clear boundary for {}", id));
      break;
    }
    // For 15 words the watch ends after more than 20 s without a change or 30 s in all; once
    // edited, after more than 18 s without a change or 120 s in all.
    const support::Duration idle_limit = edited ? limits.idle_after_edit : limits.idle_without_edit;
    const support::Duration total_limit = edited ? kMaxWatchWhileEditing : limits.max_watch;
    const support::Duration idle = now - last_change;
    const support::Duration total = now - start;
    if (idle > idle_limit || total > total_limit) {
      // Idle is named first, so "hard_timeout" appears only while the field was still changing
      // recently enough.
      const char* reason = idle > idle_limit ? (edited ? "post_edit_idle" : "no_edit_idle") : "hard_timeout";
      support::log::info(kEditWatchLog,
                         fmt::format("[edit-watch] finishing watch for {}; reason={} total={}ms idle={}ms "
                                     "edited={}",
                                     id, reason, whole_ms(total), whole_ms(idle), edited));
      break;
    }
  }

  // Finishing: nothing stops the watcher from here on.
  if (finalize_requested) {
    boundary = "new_recording";
    // One last fast read picks up what was typed since the last tick. If it is absent, the newest
    // text from the loop stands.
    auto value = reads.focused_value(true, watch_pid, "finalize current value");
    if (value && !ownership_lost && *value != latest) {
      // Set afresh from this value, so an edit that has been undone by now counts as none.
      edited = *value != baseline;
      auto matched = match_owned_span(observations, context, baseline, *value, ms_since_start());
      if (!matched) ownership_lost = matched.error();
      latest = std::move(*value);
    }
  }
  // Leaves before the outcome is built, so a lost span does not reach capture_edit.
  if (ownership_lost) {
    send_ownership_lost(app, args.backend, args.run_id, *ownership_lost);
    return WatchEnd::OwnershipLost;
  }

  std::string final_text = latest;
  // When a message is sent, the field often empties before the watch ends. The newest observation
  // passed the anchor check when it was logged, so its field text is used instead; with no
  // observation the latest text stays.
  if (latest.empty() || !check_span_anchor(context, latest)) {
    if (!observations.entries.empty()) final_text = observations.entries.back().field_text;
  }
  if (final_text != latest) {
    support::log::info(kEditWatchLog,
                       "[edit-watch] final field unavailable (sent message?); using latest owned observation");
  }
  const auto final_pid = reads.foreground_pid("focused_pid final").pid;
  support::log::info(kEditWatchLog,
                     fmt::format("[edit-watch] done watching {} — field changed: {}, target still frontmost: {}, "
                                 "boundary={}",
                                 id, final_text != baseline, watch_pid && final_pid && *watch_pid == *final_pid,
                                 optional_debug(boundary)));

  WatchOutcome outcome;
  // The moves start only here because the log line above still reads the final text, the baseline
  // and the boundary.
  outcome.final_text = std::move(final_text);
  outcome.baseline = std::move(baseline);
  outcome.final_pid = final_pid;
  outcome.boundary = std::move(boundary);
  outcome.app_switched = app_switched;
  outcome.edited = edited;
  outcome.observations = std::move(observations);
  outcome.context = std::move(context);
  outcome.output = args.output;
  outcome.recording_id = args.recording_id;
  outcome.run_id = args.run_id;
  outcome.pasted_at = args.pasted_at;
  capture_edit(app, args.backend, std::move(outcome), classification);
  return WatchEnd::Captured;
}

namespace {

// Used when no classification is supplied: the watch runs as usual, but a meaningful edit ends in
// a log line.
class UnclassifiedEdits final : public EditClassification {
 public:
  void classify_edit(const shell::AppHandle&, MeaningfulEdit edit) override {
    support::log::info(kEditWatchLog, fmt::format("[edit-watch] no edit classification for {}; edit dropped",
                                                  edit.watch.recording_id));
  }
};

}  // namespace

void run_edit_watch_task(const shell::AppHandle& app, const EditWatchArgs& args, const EditWatchDeps& deps) {
  // Without reads the watch is skipped, yet the registration below is still cleared.
  if (auto reads = deps.make_reads ? deps.make_reads(app) : nullptr) {
    // Must outlive watch_for_edit, which holds a reference to it for the whole watch.
    UnclassifiedEdits unclassified;
    EditClassification& classification = deps.classification ? *deps.classification : unclassified;
    (void)watch_for_edit(app, args, *reads, classification);
  }
  // Reached after each of the watch's results; the generation tells the state which watcher has
  // ended.
  if (auto state = app.try_state<shell::EditWatcherState>()) state->clear(args.generation);
}

void start_edit_watch(std::shared_ptr<backend_client::BackendState> backend, const shell::AppHandle& app,
                      std::optional<std::string> run_id, std::string recording_id, std::string output,
                      support::SteadyTime pasted_at, EditWatchBaseline context, EditWatchDeps deps) {
  auto state = app.try_state<shell::EditWatcherState>();
  // Without the watcher state there would be no tokens to stop the watch with, so none is started.
  if (!state) return;
  const shell::WatcherHandle handle = state->start();
  EditWatchArgs args;
  args.backend = std::move(backend);
  args.run_id = std::move(run_id);
  args.recording_id = std::move(recording_id);
  args.output = std::move(output);
  args.pasted_at = pasted_at;
  args.context = std::move(context);
  // The tokens come from the handle that start() returned, which ties cancel and finalize to this
  // one watcher.
  args.cancel = handle.cancel.token();
  args.finalize = handle.finalize.token();
  args.generation = handle.generation;
  (void)app.executor().execute(
      [app, args = std::move(args), deps = std::move(deps)]() { run_edit_watch_task(app, args, deps); });
}

}  // namespace hesk::vocabulary
