/*
 * Runs watch_for_edit, the loop that follows a text field after an insertion, against a scripted
 * field and a manual clock, so that watches of up to two minutes need no real waiting of that
 * length. A FieldTimeline says what the field and the foreground process are at a given moment;
 * the watch reads it from an executor thread while the test thread steps the clock in drive. The
 * results are then checked from several sides: the WatchEnd, the log lines, the edits handed to
 * the recording classification and the PATCH requests that reached a loopback server.
 */
#include "desktop/vocabulary/edit_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "desktop/shell/state/edit_watcher_state.h"
#include "desktop/shell/testing/app_fixture.h"
#include "desktop/vocabulary/testing/recording_edit_classification.h"
#include "desktop/vocabulary/testing/timeline_watch_reads.h"
#include "platform/accessibility/fake/field_timeline.h"
#include "support/log/testing/recording_sink.h"
#include "testing/http_server/loopback_server.h"

namespace hesk::vocabulary {
namespace {

using namespace std::chrono_literals;
using support::log::Level;

// The exact times expected below, such as 400ms, 690ms and 3s, are multiples of this step. A
// coarser step could carry the clock past a deadline and shift those readings.
constexpr support::Duration kStep = 10ms;
// drive measures it on the real steady clock, because the manual clock stands still when the
// watcher hangs.
constexpr auto kWatcherBound = 30s;  // a failure guard for a watcher that never ends
// Body of the telemetry patch for a watch that found no edit. It is compared as text, so the order
// of the keys counts too.
constexpr const char* kWatchUnchanged =
    R"({"edit_detected":false,"edit_bucket":"none","accepted_as_is":true,"finalize":true})";

TEST(WatchLimits, GrowWithTheOutputAndStayUnderTheirCaps) {
  struct Case {
    std::size_t words;
    double max_watch, no_edit_idle, post_edit_idle;
  };
  // The rows fit straight lines that start after 15 words and stop growing by 80. For 40 words, 25
  // are beyond the start: 30 + 25 * 0.7 = 47.5, 20 + 25 * 0.2 = 25 and 18 + 25 * 0.14 = 21.5
  // seconds. The 500-word row equals the 80-word row, which pins the caps.
  const Case cases[] = {
      {3, 30, 20, 18}, {10, 30, 20, 18}, {40, 47.5, 25, 21.5}, {80, 75.5, 33, 27.1}, {500, 75.5, 33, 27.1}};
  for (const auto& c : cases) {
    std::string output;
    for (std::size_t i = 0; i < c.words; ++i) output += "word ";
    const WatchLimits limits = watch_limits(output);
    const auto ms = [](support::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // Compared in milliseconds with a small tolerance, since values such as 27.1 have no exact
    // binary form.
    EXPECT_NEAR(ms(limits.max_watch), c.max_watch * 1000, 1e-3) << c.words;
    EXPECT_NEAR(ms(limits.idle_without_edit), c.no_edit_idle * 1000, 1e-3) << c.words;
    EXPECT_NEAR(ms(limits.idle_after_edit), c.post_edit_idle * 1000, 1e-3) << c.words;
  }
}

// Builds what the insertion would have recorded: the text before it, the field after it and the
// process that received it. An empty field stands for one that could not be read at that time.
EditWatchBaseline pasted(std::string before, std::string field, const std::string& output,
                         std::optional<std::uint32_t> pid) {
  EditWatchBaseline baseline;
  // Must come before the moves below, which leave before and field without their text.
  baseline.owned_span = find_output_span(before, field, output);
  baseline.field_text = std::move(field);
  baseline.before_text = std::move(before);
  baseline.target_pid = pid;
  return baseline;
}

class EditWatcherTest : public ::testing::Test {
 protected:
  static constexpr const char* kOutput = "meet at noon";

  void SetUp() override {
    server.reply("PATCH", "/v1/telemetry/runs/run-1", test_http::Reply::empty(204));
    server.reply("PATCH", "/v1/telemetry/runs/run-2", test_http::Reply::empty(204));
    *backend->endpoint.lock() = backend_client::BackendEndpoint{server.url(), "secret"};
    // Puts the fixture's own watchers object into the app's states, so that the test can inspect
    // the same registration that start_edit_watch works with.
    fx.states->manage(watchers);
    // The default script: process 7 stays in front and the field never changes. Tests add later
    // entries, which take over from their time on.
    timeline->foreground_from(0s, 7u).value_from(0s, "Note: meet at noon");
  }

  // The tokens come from the fixture's two sources, so raising cancel or finalize reaches a watch
  // already running on these arguments. The paste time is the clock's present moment, so build the
  // arguments just before starting the watch.
  EditWatchArgs args(EditWatchBaseline context, std::string output = kOutput) {
    EditWatchArgs out;
    out.backend = backend;
    out.run_id = "run-1";
    out.recording_id = "rec-1";
    out.output = std::move(output);
    out.pasted_at = fx.clock->now();
    out.context = std::move(context);
    out.cancel = cancel.token();
    out.finalize = finalize.token();
    out.generation = 1;
    return out;
  }
  EditWatchArgs standard_args() { return args(pasted("Note: ", "Note: meet at noon", kOutput, 7u)); }

  // Moves the clock in small steps, only while the watcher waits, until `done`. `act` runs while
  // the watcher waits; once it returns true (it raised a token) the clock stays where it is: a
  // thread woken by a token still counts as waiting until it runs, so moving on would race it.
  void drive(const std::function<bool()>& done, const std::function<bool()>& act = {}, std::size_t waiters = 1) {
    const auto give_up = std::chrono::steady_clock::now() + kWatcherBound;
    bool acted = false;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the watcher never ended";
      // After act has raised its token, nothing but the watcher's own progress can end the loop;
      // the clock is not stepped again in this call.
      if (acted) {
        std::this_thread::yield();
        continue;
      }
      // The wait is cut to 20ms of real time so that done is asked again even when the watcher has
      // ended and will never wait. The second done() catches a watcher that ended in between,
      // before the clock is moved once more.
      if (!fx.clock->wait_for_waiters(waiters, 20ms) || done()) continue;
      if (act && act()) {
        acted = true;
        continue;
      }
      fx.clock->advance(kStep);
    }
  }
  WatchEnd run(const EditWatchArgs& watch_args, const std::function<bool()>& act = {}) {
    // The task holds watch_args by reference. That works because join comes before the return, so
    // the caller's temporary arguments outlive the task.
    auto watch = fx.app.executor().spawn([&] { return watch_for_edit(fx.app, watch_args, *reads, *classification); });
    drive([&] { return watch.is_finished(); }, act);
    return watch.join().value();
  }
  // Lets the patches in flight reach the server and gives their (path, body).
  std::vector<std::pair<std::string, std::string>> patches() {
    // Shutting the executor down is what waits for the patches, so nothing can be spawned
    // afterwards. Call patches() as the last step of a test.
    fx.app.executor().shutdown();
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& request : server.requests()) out.emplace_back(request.path, request.body);
    return out;
  }
  // Sees Info lines alone and matches part of a line; tests that expect Warn or Debug lines ask
  // the sink directly.
  bool logged(std::string_view text) { return logger.sink().contains(Level::Info, text); }

  support::log::testing::ScopedRecordingLogger logger;
  test_http::LoopbackServer server;
  // Members are built in this order, and timeline and reads take fx.clock in their initialisers,
  // so fx has to stay above them.
  shell::testing::AppFixture fx;
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<shell::EditWatcherState> watchers = std::make_shared<shell::EditWatcherState>();
  std::shared_ptr<platform::FieldTimeline> timeline = std::make_shared<platform::FieldTimeline>(fx.clock);
  std::shared_ptr<testing::TimelineWatchReads> reads =
      std::make_shared<testing::TimelineWatchReads>(timeline, fx.clock);
  std::shared_ptr<testing::RecordingEditClassification> classification =
      std::make_shared<testing::RecordingEditClassification>();
  support::CancellationSource cancel;
  support::CancellationSource finalize;
};

TEST_F(EditWatcherTest, AnEditThenQuietEndsAfterThePostEditLimit) {
  timeline->value_from(3s, "Note: meet at 1pm");
  std::string forty_words;
  for (int i = 0; i < 39; ++i) forty_words += "word ";
  forty_words += "noon";
  // The 40 words are 39 * 5 + 4 = 199 characters, and "Note: " makes 205, the length expected in
  // the log. The log also cuts the limits to whole seconds: 47.5 shows as 47 and 21.5 as 21.
  EXPECT_EQ(run(args(pasted("Note: ", "Note: " + forty_words, forty_words, 7u), forty_words)), WatchEnd::Captured);
  EXPECT_TRUE(logged("[edit-watch] word_count=40 max=47s no_edit_idle=25s post_edit_idle=21s"));
  EXPECT_TRUE(
      logged("[edit-watch] watching rec-1 — target_pid=Some(7) focused_after_paste=Some(7) initial field "
             "readable: true (len=205)"));
  EXPECT_TRUE(logged("[edit-watch] first edit observed for rec-1; waiting 21s after the last change before classify"));
  EXPECT_TRUE(logged("[edit-watch] finishing watch for rec-1; reason=post_edit_idle"));
  // The last change was seen at 3 s; the limit is 21.5 s of quiet after it, checked on the slow
  // poll of a still field.
  const auto finished = reads->times_of("focused_pid final");
  // The final foreground read happens once, after the polling loop, so its time tells when the
  // watch ended.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_GT(finished[0], 24.5s);
  EXPECT_LE(finished[0], 24.75s);
}

TEST_F(EditWatcherTest, AnEditReachesClassificationWithItsObservation) {
  timeline->value_from(3s, "Note: meet at 1pm");
  EXPECT_EQ(run(standard_args()), WatchEnd::Captured);
  const auto edits = classification->edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].kept_text, "meet at 1pm");
  EXPECT_TRUE(edits[0].watch.edited);
  EXPECT_EQ(edits[0].watch.boundary, std::nullopt);
  EXPECT_EQ(edits[0].watch.final_pid, 7u);
  // The field changed once, so there is one observation, however many polls saw the same text.
  ASSERT_EQ(edits[0].watch.observations.entries.size(), 1u);
  EXPECT_EQ(edits[0].watch.observations.entries[0].span_text, "meet at 1pm");
  // With an edit found, the outcome goes to the classification, and the watch itself sends no
  // unchanged patch.
  EXPECT_TRUE(patches().empty());
}

TEST_F(EditWatcherTest, AUserWhoKeepsTypingIsCutOffAfter120Seconds) {
  // A change every second keeps restarting the 18 s quiet limit of a three-word output, so that
  // limit cannot end the watch. The script runs to 200 s so that the typing is still going on when
  // the cap is reached.
  for (int second = 1; second <= 200; ++second) {
    timeline->value_from(std::chrono::seconds(second), "Note: meet at noon v" + std::to_string(second));
  }
  EXPECT_EQ(run(standard_args()), WatchEnd::Captured);
  EXPECT_TRUE(logged("[edit-watch] finishing watch for rec-1; reason=hard_timeout total=120"));
  // Polling began after the 400 ms start delay.
  const auto finished = reads->times_of("focused_pid final");
  ASSERT_EQ(finished.size(), 1u);
  // 0.4 s of start delay plus the 120 s cap gives 120.4 s; the upper bound leaves room for one
  // last poll.
  EXPECT_GT(finished[0], 120.4s);
  EXPECT_LE(finished[0], 120.5s);
}

TEST_F(EditWatcherTest, AnUnreadableFieldIsReadThreeTimesThenPolled) {
  timeline->value_from(0s, std::nullopt);
  EXPECT_EQ(run(args(pasted("", "", kOutput, std::nullopt))), WatchEnd::Captured);
  // The first read comes after the 400 ms start delay, the retries 300 ms and then 500 ms later:
  // 400, 700, 1200.
  EXPECT_EQ(reads->times_of("read_focused_value_first initial"), std::vector<support::Duration>{400ms});
  EXPECT_EQ(reads->times_of("read_focused_value_first retry1"), std::vector<support::Duration>{700ms});
  EXPECT_EQ(reads->times_of("read_focused_value_first retry2"), std::vector<support::Duration>{1200ms});
  EXPECT_TRUE(logged("initial field readable: false (len=0)"));
  EXPECT_TRUE(logged("[edit-watch] finishing watch for rec-1; reason=no_edit_idle"));
  EXPECT_TRUE(logged("[edit-watch] ax_unreadable_skip for rec-1"));
  EXPECT_EQ(patches(),
            (std::vector<std::pair<std::string, std::string>>{{"/v1/telemetry/runs/run-1", kWatchUnchanged}}));
}

TEST_F(EditWatcherTest, AFieldReadableOnlyLaterCompletesTheContext) {
  // The field becomes readable between the initial read at 400 ms and the first retry at 700 ms,
  // so the retry supplies the baseline that the insertion lacked. The edit at 4 s is then measured
  // against it.
  timeline->value_from(0s, std::nullopt).value_from(500ms, "Note: meet at noon").value_from(4s, "Note: meet at 1pm");
  EXPECT_EQ(run(args(pasted("Note: ", "", kOutput, 7u))), WatchEnd::Captured);
  const auto edits = classification->edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].watch.baseline, "Note: meet at noon");
  // The arguments held an empty field, so this span was worked out during the watch, from the text
  // first read.
  EXPECT_EQ(edits[0].watch.context.owned_span->text, "meet at noon");
  EXPECT_EQ(edits[0].kept_text, "meet at 1pm");
}

TEST_F(EditWatcherTest, AFieldSentAsAMessageEndsWithTheNewestObservation) {
  // The edit must be seen before the field empties at 5 s, because an empty field offers no final
  // text to compare.
  timeline->value_from(2s, "Note: meet at 1pm").value_from(5s, "");
  EXPECT_EQ(run(standard_args()), WatchEnd::Captured);
  EXPECT_TRUE(logged("[edit-watch] field-clear boundary for rec-1"));
  EXPECT_TRUE(logged("[edit-watch] final field unavailable (sent message?); using latest owned observation"));
  EXPECT_TRUE(logged("boundary=Some(\"field_cleared\")"));
  const auto edits = classification->edits();
  ASSERT_EQ(edits.size(), 1u);
  // This is the text seen from 2 s on, not the empty text that the field holds at the end.
  EXPECT_EQ(edits[0].watch.final_text, "Note: meet at 1pm");
  EXPECT_EQ(edits[0].kept_text, "meet at 1pm");
}

// Reads that give nothing for a while (too slow for their limit, or failing) say nothing about
// the field: the watch goes on with what it last read, and the user's later edit is learned.
TEST_F(EditWatcherTest, AReadThatGivesNothingForAWhileIsNotAnEmptyFieldNorADeadTarget) {
  using Script = platform::FieldTimeline::ReadScript;
  struct Case {
    const char* name;
    bool field_reads;  // else the foreground reads
    Script script;
  };
  // In these scripts the first value is how long a read takes and the second whether it fails. The
  // bad stretch lasts from 1 s to 3 s and the edit comes at 4 s, so a watch that gave up during
  // the stretch would miss it.
  const Case cases[] = {
      {"field reads outlast their limit", true, Script{600ms, false}},
      {"field reads fail", true, Script{0ms, true}},
      {"foreground reads outlast their limit", false, Script{600ms, false}},
      {"foreground reads fail", false, Script{0ms, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock runs on from case to case, so each case gets a new timeline whose script starts
    // again at 0 s, with its own reads and classification.
    auto case_timeline = std::make_shared<platform::FieldTimeline>(fx.clock);
    case_timeline->foreground_from(0s, 7u).value_from(0s, "Note: meet at noon").value_from(4s, "Note: meet at 1pm");
    if (c.field_reads) {
      case_timeline->value_reads_from(1s, c.script).value_reads_from(3s, Script{});
    } else {
      case_timeline->foreground_reads_from(1s, c.script).foreground_reads_from(3s, Script{});
    }
    auto case_reads = std::make_shared<testing::TimelineWatchReads>(case_timeline, fx.clock);
    auto case_classification = std::make_shared<testing::RecordingEditClassification>();
    const auto watch_args = standard_args();
    auto watch =
        fx.app.executor().spawn([&] { return watch_for_edit(fx.app, watch_args, *case_reads, *case_classification); });
    drive([&] { return watch.is_finished(); });
    EXPECT_EQ(watch.join().value(), WatchEnd::Captured);
    const auto edits = case_classification->edits();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].kept_text, "meet at 1pm");
    EXPECT_EQ(edits[0].watch.boundary, std::nullopt);
    EXPECT_TRUE(edits[0].watch.edited);
  }
  EXPECT_FALSE(logged("[edit-watch] field-clear boundary for rec-1"));
  EXPECT_FALSE(logged("appears dead"));
  // The logger is shared by the four cases: one such line for each, and the two checks above cover
  // them all.
  EXPECT_EQ(logger.sink().count(Level::Info, "[edit-watch] finishing watch for rec-1; reason=post_edit_idle"), 4u);
}

TEST_F(EditWatcherTest, SwitchingApplicationsEndsTheWatchAndStillCaptures) {
  // The field text stays as it was, so the switch alone ends the watch and the result is the
  // unchanged patch.
  timeline->foreground_from(3s, 9u);
  EXPECT_EQ(run(standard_args()), WatchEnd::Captured);
  EXPECT_TRUE(logged("[edit-watch] app boundary for rec-1 — initial_pid=Some(7) now_pid=Some(9)"));
  EXPECT_TRUE(
      logged("[edit-watch] done watching rec-1 — field changed: false, target still frontmost: false, "
             "boundary=Some(\"app_switched\")"));
  EXPECT_TRUE(logged("[edit-watch] ax_no_edit for rec-1"));
  EXPECT_EQ(patches(),
            (std::vector<std::pair<std::string, std::string>>{{"/v1/telemetry/runs/run-1", kWatchUnchanged}}));
}

TEST_F(EditWatcherTest, ADeadTargetEndsTheWatchEarly) {
  // Here the read succeeds and reports that no process is in front, unlike a read that fails or is
  // late, which the watch sits out.
  timeline->foreground_from(3s, std::nullopt);
  EXPECT_EQ(run(standard_args()), WatchEnd::Captured);
  EXPECT_TRUE(logged("[edit-watch] target process pid=7 appears dead — finalizing early"));
  EXPECT_TRUE(logged("boundary=None"));
  const auto finished = reads->times_of("focused_pid final");
  ASSERT_EQ(finished.size(), 1u);
  // The change comes at 3 s, so the watch may take at most 50 ms to act on it instead of running
  // to its idle limit.
  EXPECT_LE(finished[0], 3.05s);
}

TEST_F(EditWatcherTest, ANewRecordingTakesOneLastReading) {
  timeline->value_from(3s, "Note: meet at 1pm");
  // Returns true once the token is raised, which makes drive hold the clock; the last reading can
  // then be expected at exactly 3 s.
  const auto raise_at_3s = [&] {
    if (finalize.is_cancelled() || timeline->elapsed() < 3s) return false;
    finalize.cancel();
    return true;
  };
  EXPECT_EQ(run(standard_args(), raise_at_3s), WatchEnd::Captured);
  EXPECT_TRUE(logged("[edit-watch] finalize requested for rec-1"));
  EXPECT_EQ(reads->times_of("finalize current value"), std::vector<support::Duration>{3s});
  const auto edits = classification->edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].watch.boundary, "new_recording");
  EXPECT_EQ(edits[0].kept_text, "meet at 1pm");
}

TEST_F(EditWatcherTest, ACancelledWatcherSendsNothing) {
  // The edit is in the field a second before the cancel, so the empty results below show that even
  // an edit already visible is dropped.
  timeline->value_from(2s, "Note: meet at 1pm");
  const auto cancel_at_3s = [&] {
    if (cancel.is_cancelled() || timeline->elapsed() < 3s) return false;
    cancel.cancel();
    return true;
  };
  EXPECT_EQ(run(standard_args(), cancel_at_3s), WatchEnd::Stopped);
  EXPECT_TRUE(logged("[edit-watch] watcher cancelled for rec-1"));
  EXPECT_TRUE(classification->edits().empty());
  EXPECT_TRUE(patches().empty());
}

TEST_F(EditWatcherTest, SlowReadsStretchThePoll) {
  timeline->value_reads_from(1s, platform::FieldTimeline::ReadScript{150ms, false});
  EXPECT_EQ(run(standard_args()), WatchEnd::Captured);
  // The fast read gives up after 80 ms, the fallback takes 150 ms: 230 ms in all.
  EXPECT_TRUE(logger.sink().contains(Level::Debug, "[edit-watch] AX slow (230ms) — adapting poll to 460ms"));
  // Looks for the poll that began at exactly 1 s, the first one to meet the slow reads, and
  // measures the distance to the next: 230 + 2 * 230 = 690 ms.
  const auto fast = reads->times_of("read_focused_value_fast target-pid poll");
  const auto slow = std::find(fast.begin(), fast.end(), 1s);
  ASSERT_NE(slow, fast.end());
  ASSERT_NE(slow + 1, fast.end());
  EXPECT_EQ(*(slow + 1) - *slow, 690ms);  // the read, then the doubled interval
}

TEST_F(EditWatcherTest, ASecondInsertionCancelsTheFirstWhichSendsNothing) {
  // start_edit_watch asks the first member for its reads, so both watches share the fixture's
  // timeline and classification.
  EditWatchDeps deps{[this](const shell::AppHandle&) { return reads; }, classification};
  auto context = pasted("Note: ", "Note: meet at noon", kOutput, 7u);
  start_edit_watch(backend, fx.app, "run-1", "rec-1", kOutput, fx.clock->now(), context, deps);
  drive([&] { return timeline->elapsed() >= 1s; });
  // This call raises the first watcher's token itself. The drive below therefore passes an act
  // that just returns true, to keep the clock still while the woken thread finishes.
  start_edit_watch(backend, fx.app, "run-2", "rec-2", kOutput, fx.clock->now(), context, deps);
  EXPECT_EQ(logger.sink().count(Level::Info, "[edit-watch] cancelling previous watcher"), 1u);
  // The first watcher ends on its own token; its end leaves the second one registered.
  drive([&] { return logged("[edit-watch] watcher cancelled for rec-1"); }, [] { return true; });
  // Makes sure that the second watcher is alive and asleep before its registration is looked at.
  ASSERT_TRUE(fx.clock->wait_for_waiters(1, kWatcherBound));
  EXPECT_EQ((*watchers->watcher.lock())->generation, 2u);
  // The slot empties when the second watcher ends by itself, which is the sign that its patch is
  // on the way.
  drive([&] { return !watchers->watcher.lock()->has_value(); });
  EXPECT_TRUE(logged("[edit-watch] ax_no_edit for rec-2"));
  EXPECT_EQ(patches(),
            (std::vector<std::pair<std::string, std::string>>{{"/v1/telemetry/runs/run-2", kWatchUnchanged}}));
}

// With the program's reads: a foreground read that hangs holds its pool thread, and the ticks
// after it go without reads instead of starting more. Absent, they leave the field as last read.
TEST_F(EditWatcherTest, AHungReadIsTheOnlyOneInFlight) {
  // The read that begins at 400 ms sleeps for 10 s, until 10.4 s. Reads from 5 s on would be
  // instant, so one started meanwhile would show up in the count below.
  timeline->foreground_reads_from(0s, platform::FieldTimeline::ReadScript{10s, false})
      .foreground_reads_from(5s, platform::FieldTimeline::ReadScript{});
  auto field = std::make_shared<testing::TimelineFieldReader>(timeline, fx.clock);
  // Without a target pid in the arguments, the watch has to ask for the foreground after the
  // paste, and that is the read that hangs.
  BlockingEditWatchReads program_reads(fx.app, field, [this] { return timeline->read_foreground(); });
  const auto watch_args = args(pasted("Note: ", "Note: meet at noon", kOutput, std::nullopt));
  auto watch =
      fx.app.executor().spawn([&] { return watch_for_edit(fx.app, watch_args, program_reads, *classification); });
  drive([&] { return timeline->elapsed() >= 400ms; });
  // From here the hung read sleeps on the clock beside the watcher, until 10.4 s.
  drive([&] { return timeline->elapsed() >= 10.4s; }, {}, 2);
  std::size_t reads_while_hung = 0;
  for (const auto& read : timeline->reads()) reads_while_hung += read.at < 10.4s ? 1 : 0;
  EXPECT_EQ(reads_while_hung, 1u);
  // Both warnings are expected once, although many ticks pass during the 10 s: the skip is not
  // logged again on each of them.
  EXPECT_EQ(logger.sink().count(Level::Warn, "[edit-watch] blocking AX task focused_pid after-paste timed out"), 1u);
  EXPECT_EQ(logger.sink().count(Level::Warn, "skipped: the previous read is still running"), 1u);
  drive([&] { return watch.is_finished(); });
  EXPECT_EQ(watch.join().value(), WatchEnd::Captured);
  EXPECT_FALSE(logged("[edit-watch] field-clear boundary for rec-1"));
  EXPECT_TRUE(logged("[edit-watch] finishing watch for rec-1; reason=no_edit_idle"));
  EXPECT_EQ(patches(),
            (std::vector<std::pair<std::string, std::string>>{{"/v1/telemetry/runs/run-1", kWatchUnchanged}}));
}

}  // namespace
}  // namespace hesk::vocabulary
