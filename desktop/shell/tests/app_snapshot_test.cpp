// The snapshot the front end draws from: its JSON form, the recording id of "app-state" and the
// polish mode read from the preferences file.

#include "desktop/shell/state/app_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <atomic>
#include <future>
#include <memory>

#include "core/prefs/prefs_file.h"
#include "desktop/shell/state/permission_states.h"
#include "desktop/shell/tests/shell_state_fixture.h"

namespace hesk::shell {
namespace {

using testing::ShellStateTest;

// Adds the two steps the tests repeat: building a snapshot from the shared record, and setting a
// phase and rendering the resulting "app-state" payload as JSON text.
class AppSnapshotTest : public ShellStateTest {
 protected:
  // The guard from lock() is a temporary that lives to the end of the full expression, so the
  // record stays locked during the whole build and is free on return. Tests that lock the record
  // themselves close that scope before they call this.
  AppSnapshot snapshot_now() { return build_app_snapshot(*shared->record.lock(), *folders); }
  std::string app_state_json(AppPhase phase) {
    set_phase(phase);
    return snapshot_json(app_state_payload(fx.app, snapshot_now())).dump();
  }
};

// Compared as text, so the order of the keys counts as much as the values. The absent error and
// result appear as null, while "recording_id" has no key here at all.
constexpr std::string_view kIdleAtStart =
    R"js({"state":"idle","platform":"linux","current_mode":"mini","current_mode_label":"Fast (gpt-5.4-mini)",)js"
    R"js("current_model":"gpt-5.4-mini","message_polish_mode":false,"auto_paste_supported":true,)js"
    R"js("accessibility_granted":true,"microphone_granted":true,"input_monitoring_granted":true,)js"
    R"js("screen_recording_granted":true,"modes":[{"key":"deepinfra-gemma-4-26b-a4b",)js"
    R"js("label":"Gemma 4 26B A4B (DeepInfra)","model":"google/gemma-4-26B-A4B-it","icon":"fast"}],)js"
    R"js("last_result":null,"last_error":null,"history":[],"total_words":0,"daily_streak":0,"avg_wpm":0})js";

TEST_F(AppSnapshotTest, AFreshStateGivesTheIdleSnapshotInKeyOrderWithoutARecordingId) {
  EXPECT_EQ(snapshot_json(snapshot_now()).dump(), kIdleAtStart);
  // An id is stored on purpose: the idle phase must leave the key out even when there is one to
  // give.
  sessions->current_id.lock()->emplace("session-idle");
  EXPECT_EQ(app_state_json(AppPhase::idle), kIdleAtStart);
}

// Recording takes the current id and has no fallback: without a current one, "prev-1" is not used.
// Processing prefers the previous id and falls back to the current one, and idle gives none.
TEST_F(AppSnapshotTest, TheRecordingIdFollowsThePhase) {
  struct Case {
    const char* name;
    AppPhase phase;
    std::optional<std::string> current;
    std::optional<std::string> previous;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"recording: the current session", AppPhase::recording, "cur-2", "prev-1", "cur-2"},
      {"processing: the previous session", AppPhase::processing, "cur-2", "prev-1", "prev-1"},
      {"processing without a previous one", AppPhase::processing, "cur-2", std::nullopt, "cur-2"},
      {"recording without any", AppPhase::recording, std::nullopt, "prev-1", std::nullopt},
      {"idle", AppPhase::idle, "cur-2", "prev-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *sessions->current_id.lock() = c.current;
    *sessions->previous_id.lock() = c.previous;
    set_phase(c.phase);
    auto payload = snapshot_json(app_state_payload(fx.app, snapshot_now()));
    const support::json::Value* id = payload.find("recording_id");
    // No id means that the key is missing, not that it is null, so the pointer itself is checked.
    ASSERT_EQ(id != nullptr, c.expected.has_value());
    if (id) {
      EXPECT_EQ(id->as_string(), *c.expected);
    }
    // The key sits between "state" and "platform".
    if (id) {
      // Position 1 is right after the opening brace, so a match there also proves that "state" is
      // the first key.
      EXPECT_EQ(payload.dump().find(R"("state":")" + std::string(phase_label(c.phase)) + R"(","recording_id")"), 1u);
    }
  }
}

TEST_F(AppSnapshotTest, APoisonedPreviousIdFallsBackToTheCurrentOne) {
  *sessions->current_id.lock() = "cur-7";
  try {
    // The exception leaves this block while the guard is alive, which poisons the lock. The text
    // "half written" is stored by then and must not come out as the id, although the phase would
    // normally choose it.
    auto guard = sessions->previous_id.lock();
    *guard = "half written";
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  set_phase(AppPhase::processing);
  EXPECT_EQ(app_state_payload(fx.app, snapshot_now()).recording_id, "cur-7");
}

TEST_F(AppSnapshotTest, WithoutTheSessionStateThereIsNoRecordingId) {
  // Its states hold no session state. Both payloads below are built from this fixture's record, so
  // only the handle passed in decides whether an id is found.
  testing::AppFixture bare;
  set_phase(AppPhase::recording);
  EXPECT_EQ(app_state_payload(bare.app, snapshot_now()).recording_id, std::nullopt);
  *sessions->current_id.lock() = "cur-1";
  EXPECT_EQ(app_state_payload(fx.app, snapshot_now()).recording_id, "cur-1");
}

// JSON has no form for NaN or infinity, so both confidences come out as null, while 0.75 stays a
// number. The last run also shows that a new result clears the error left by the failure before
// it.
TEST_F(AppSnapshotTest, ResultsAndErrorsAfterARun) {
  {
    auto record = shared->record.lock();
    (void)finish_with_result_snapshot(*record, {"hi", "Hi.", "gemma", std::nan(""), 12, 34}, *folders);
  }
  auto json = snapshot_json(snapshot_now());
  EXPECT_EQ(
      json["last_result"].dump(),
      R"({"transcript":"hi","polished":"Hi.","model":"gemma","confidence":null,"transcribe_ms":12,"polish_ms":34})");
  EXPECT_TRUE(json["last_error"].is_null());

  {
    auto record = shared->record.lock();
    // Changes the result kept from the first run, so it relies on the block above having stored
    // one.
    record->last_result->confidence = std::numeric_limits<double>::infinity();
    (void)fail_to_idle_snapshot(*record, "no audio captured", *folders);
  }
  json = snapshot_json(snapshot_now());
  EXPECT_TRUE(json["last_result"]["confidence"].is_null());
  EXPECT_EQ(json["last_error"].as_string(), "no audio captured");

  {
    auto record = shared->record.lock();
    (void)finish_with_result_snapshot(*record, {"b", "B.", "m", 0.75, 1, 2}, *folders);
  }
  json = snapshot_json(snapshot_now());
  EXPECT_EQ(json["last_result"]["confidence"].as_double(), 0.75);
  EXPECT_TRUE(json["last_error"].is_null());
}

TEST_F(AppSnapshotTest, ThePolishModeIsReadFromThePreferencesFileOnEveryBuild) {
  core::DesktopPrefs prefs;
  prefs.message_polish_mode = true;
  ASSERT_TRUE(core::save_prefs(*folders, prefs).has_value());
  EXPECT_TRUE(snapshot_now().message_polish_mode);
  // Overwrites the file save_prefs wrote. Broken JSON gives false, neither an error nor the true
  // read a moment ago, which shows that no earlier answer is kept.
  temp.write("data/Glossmere/desktop_prefs.json", "{not json");
  EXPECT_FALSE(snapshot_now().message_polish_mode);
}

TEST_F(AppSnapshotTest, CommandsGetThePayloadOrLockFailed) {
  *sessions->previous_id.lock() = "prev-3";
  set_phase(AppPhase::processing);
  auto answer = app_state_for_command(fx.app, *shared);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->state, "processing");
  EXPECT_EQ(answer->recording_id, "prev-3");
  // The lock is free again once the answer is built.
  EXPECT_TRUE(shared->record.try_lock().has_value());

  // With the record's lock poisoned the command answers with an error text for the caller instead
  // of a payload.
  poison_shared_app();
  auto refused = app_state_for_command(fx.app, *shared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "lock failed");
}

TEST_F(AppSnapshotTest, EmittingSendsThePayloadToEveryWindow) {
  *sessions->current_id.lock() = "cur-9";
  set_phase(AppPhase::recording);
  emit_app_state(fx.app, snapshot_now());
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "app-state");
  // An event without a target is the one that goes to every window.
  EXPECT_FALSE(events[0].target.has_value());
  EXPECT_EQ(events[0].payload["recording_id"].as_string(), "cur-9");
  EXPECT_EQ(events[0].payload["state"].as_string(), "recording");
}

TEST_F(AppSnapshotTest, ThePermissionFlagsAreWhatTheDesktopProbesFound) {
  // Shared with the three probes below, so a test changes what they will answer by writing to it.
  // The payload follows only after a refresh.
  auto found = std::make_shared<PermissionValues>();
  auto permissions = std::make_shared<PermissionStates>(PermissionProbes{
      [found] { return found->microphone; },
      [found] { return found->accessibility; },
      [found] { return found->input_monitoring; },
  });
  fx.states->manage(permissions);
  int changes = 0;
  permissions->set_on_change([&changes] { ++changes; });
  auto flags = [&] {
    support::json::Value payload = snapshot_json(app_state_payload(fx.app, snapshot_now()));
    return PermissionValues{payload["microphone_granted"].as_bool().value(),
                            payload["accessibility_granted"].as_bool().value(),
                            payload["input_monitoring_granted"].as_bool().value()};
  };
  // Nothing is granted before the first probe has answered.
  EXPECT_EQ(flags(), (PermissionValues{false, false, false}));
  const PermissionValues cases[] = {
      {true, false, false}, {false, true, true}, {true, true, true}, {false, false, false}};
  for (const PermissionValues& c : cases) {
    *found = c;
    EXPECT_EQ(permissions->refresh(), c);
    EXPECT_EQ(flags(), c);
  }
  // The first case differs from the initial all-false answer and each later one from the case
  // before it, the last going back to all false, so four refreshes make four calls.
  EXPECT_EQ(changes, 4);
  // The same answers again are no change.
  permissions->refresh();
  EXPECT_EQ(changes, 4);
  // The emitted state carries them too.
  *found = PermissionValues{true, false, true};
  permissions->refresh();
  emit_app_state(fx.app, snapshot_now());
  auto events = fx.shell->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["microphone_granted"].as_bool(), true);
  EXPECT_EQ(events[0].payload["accessibility_granted"].as_bool(), false);
  EXPECT_EQ(events[0].payload["input_monitoring_granted"].as_bool(), true);
}

TEST(PermissionStates, ABackgroundProbeRunsOneAtATime) {
  // The counter and the promises are shared with the probe because it runs on another thread and
  // may still use them after a failed ASSERT has left the test body.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the probe's capture, which a plain future cannot.
  std::shared_future<void> released = release->get_future().share();
  auto permissions = std::make_shared<PermissionStates>(PermissionProbes{
      [calls, released, entered] {
        // fetch_add returns the count before the call, so only the first probe sees 0 and waits. A
        // later one must skip this block, since setting the same promise twice throws.
        if (calls->fetch_add(1) == 0) {
          entered->set_value();
          released.wait();
        }
        return true;
      },
      [] { return true; },
      [] { return false; },
  });
  permissions->refresh_in_background();
  // A failure guard for the probe thread's start, not a pause.
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Both asks arrive while the first probe is held, so the count must stay at 1 and the kept
  // answer at its initial value.
  permissions->refresh_in_background();
  permissions->refresh_in_background();
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(permissions->current(), PermissionValues{});
  release->set_value();
  EXPECT_EQ(permissions->refresh(), (PermissionValues{true, true, false}));
}

// The record key's hook comes up while the first probe runs: the ask it makes then must not be
// dropped, or the kept answer stays "not watched" until a page asks again.
TEST(PermissionStates, AnAskDuringAProbeGetsOneMoreProbeThatSeesTheChange) {
  auto watched = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto permissions = std::make_shared<PermissionStates>(PermissionProbes{
      [] { return true; },
      [] { return false; },
      [watched, calls, released, entered] {
        // Read before the wait: the first probe therefore reports false even though the flag turns
        // true while it is held. Only a further probe can report true.
        const bool now = watched->load();
        if (calls->fetch_add(1) == 0) {
          entered->set_value();
          released.wait();
        }
        return now;
      },
  });
  auto changed = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  // Captures the plain pointer, because a shared one stored inside the object it points to would
  // keep that object alive for good. `told` keeps the promise from being set twice.
  permissions->set_on_change([permissions = permissions.get(), changed, told] {
    if (permissions->current().input_monitoring && !told->exchange(true)) changed->set_value();
  });
  permissions->refresh_in_background();
  // Failure guards for the probe thread, not pauses.
  ASSERT_EQ(entered->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  watched->store(true);
  permissions->refresh_in_background();
  permissions->refresh_in_background();
  release->set_value();
  ASSERT_EQ(changed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(permissions->current(), (PermissionValues{true, false, true}));
  // The first probe plus one more: the two asks made while it was held are merged into a single
  // further probe.
  EXPECT_EQ(calls->load(), 2);
}

}  // namespace
}  // namespace hesk::shell
