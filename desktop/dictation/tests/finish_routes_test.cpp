// How a take ends after the hand-off: the normal route's state, the assistant and meeting
// routes, a take without a session id, and the mic cleanup after a release.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/dictation/dictation_states.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/dictation_states.h"
#include "support/base/spawn_thread.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using testing::DictationHarness;
using testing::HarnessOptions;
using testing::kPolished;

std::string done_body(std::string_view polished) {
  return "event: done\ndata: {\"recording_id\":\"rec-9\",\"polished\":\"" + std::string(polished) + "\"}\n\n";
}

// Waits for the take to settle while moving the clock on, for the route's last wait: only once
// the take has its outcome, so no request in flight sees its deadline pass.
void settle_pumping(DictationHarness& h) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       h.long_dictation->outcomes().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  auto settled = std::async(std::launch::async, [&] { h.settle(); });
  while (settled.wait_for(0ms) != std::future_status::ready) {
    h.clock->advance(50ms);
    std::this_thread::yield();
  }
}

// The generation read at the stop is kept even when the session had no id: the take is then
// still current, and settles the state instead of leaving it processing.
TEST(FinishPipeline, ATakeWithoutASessionIdStillSettles) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  h.press();
  *h.states->state<shell::RecordingSessionState>()->current_id.lock() = std::nullopt;
  h.clock->advance(1s);
  h.play_tone(1000ms);
  h.release();
  h.settle();
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  EXPECT_EQ(h.typed_text(), kPolished);
  const auto& last = h.shared->record.lock()->last_result;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->polished, kPolished);
  EXPECT_EQ(last->model, "polish-small");
  EXPECT_EQ(last->transcribe_ms, 12u);
  EXPECT_EQ(last->polish_ms, 50u);
  EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"normal_done"});
}

// A panic somewhere while the dictation state was held leaves its lock poisoned; the take still
// ends normally, because every path takes the state through the recovering lock.
TEST(FinishPipeline, APoisonedStateLockDoesNotLoseTheTake) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  h.press();
  h.clock->advance(1s);
  h.play_tone(1000ms);
  try {
    auto guard = h.shared->record.lock();
    throw std::runtime_error("a panic while the state is held");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(h.shared->record.is_poisoned());
  h.release();
  h.settle();
  EXPECT_EQ(h.typed_text(), kPolished);
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  for (const auto& event : h.events_named("voice-error")) ADD_FAILURE() << event.payload.dump();
  EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"normal_done"});
}

TEST(AssistantRoute, StagesTheInstructionWithoutTyping) {
  struct Case {
    const char* name;
    std::string polished;
    bool staged;
  };
  const Case cases[] = {{"an instruction", "open the report", true}, {"only white space", "  ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    h.fake_backend->script_answer("POST /v1/voice/polish", 200, done_body(c.polished), "text/event-stream");
    h.assistant->thread = "thread-7";
    dictation_flags().kelo_armed = true;
    dictation_flags().kelo_followup_armed = true;
    h.dictate();
    h.settle();
    EXPECT_EQ(h.typed_text(), "");
    EXPECT_TRUE(h.events_named("voice-output").empty());
    EXPECT_TRUE(h.events_named("voice-done").empty());
    auto staged = h.events_named("kelo-stage");
    ASSERT_EQ(staged.size(), c.staged ? 1u : 0u);
    if (c.staged) {
      EXPECT_EQ(staged[0].payload["text"].as_string(), c.polished);
      EXPECT_EQ(staged[0].payload["newChat"].as_bool(), false);
      EXPECT_EQ(staged[0].payload["currentThreadId"].as_string(), "thread-7");
    }
    EXPECT_FALSE(dictation_flags().kelo_followup_armed.load());
    EXPECT_EQ(h.latest_result(), std::nullopt);
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"kelo_done"});
  }
}

TEST(AssistantRoute, AFailureBeforeTheBackendIsShownAsAnAssistantError) {
  DictationHarness h(HarnessOptions{.start_backend = false});
  dictation_flags().kelo_armed = true;
  h.dictate();
  h.settle();
  auto errors = h.events_named("kelo-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["message"].as_string(), "Backend starting…");
  EXPECT_TRUE(h.events_named("voice-error").empty());
}

TEST(MeetingRoute, ACurrentChunkIsSentToTheMeetingAndTheNextOneStarts) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  auto meeting = h.states->state<shell::MeetingModeState>();
  *meeting->active = true;
  h.dictate();
  settle_pumping(h);
  EXPECT_EQ(h.typed_text(), "");
  auto sent = h.events_named("meeting-transcript");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["text"].as_string(), kPolished);
  std::vector<std::string> statuses;
  for (const auto& event : h.events_named("voice-output")) statuses.emplace_back(*event.payload["status"].as_string());
  EXPECT_EQ(statuses, std::vector<std::string>{"meeting_chunk"});
  EXPECT_EQ(h.latest_result(), kPolished);
  EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"meeting_done"});
  EXPECT_TRUE(h.edits->watches().empty());
  // The re-armed chunk records on its own thread, however soon after the stop the chunk settled.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       h.phase() != shell::AppPhase::recording && std::chrono::steady_clock::now() < until;) {
    h.clock->advance(50ms);
    std::this_thread::yield();
  }
  EXPECT_EQ(h.phase(), shell::AppPhase::recording);
}

TEST(MeetingRoute, AStaleChunkIsDroppedAndNotReArmed) {
  for (bool mute : {true, false}) {
    SCOPED_TRACE(mute ? "muted meanwhile" : "a new meeting epoch");
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    auto meeting = h.states->state<shell::MeetingModeState>();
    *meeting->active = true;
    h.scripted_speech->on_call([&] {
      if (mute) {
        *meeting->stopping = true;
      } else {
        meeting->generation->fetch_add(1);
      }
    });
    h.dictate();
    h.settle();
    EXPECT_TRUE(h.events_named("meeting-transcript").empty());
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    EXPECT_EQ(h.long_dictation->outcomes(), std::vector<std::string>{"meeting_done"});
  }
}

struct Cleanup {
  DictationHarness& h;
  std::atomic<bool> done{false};
  support::ThreadHandle thread;
  explicit Cleanup(DictationHarness& harness) : h(harness) {
    thread = support::spawn_thread("test-mic-cleanup", [this] {
      h.pipeline->run_mic_cleanup(h.shared, *h.app, "record_hotkey_release", h.backend);
      done = true;
    });
  }
  // Moves the clock on in steps of `delay` until `passed` holds. A step taken before the cleanup
  // was asleep is simply followed by another, so no count of the clock's other sleepers is needed.
  void pump(std::chrono::milliseconds delay, const std::function<bool()>& passed) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !passed() && std::chrono::steady_clock::now() < until;) {
      h.clock->advance(delay);
      std::this_thread::yield();
    }
    ASSERT_TRUE(passed());
  }
  void finish(std::chrono::milliseconds delay) {
    pump(delay, [this] { return done.load(); });
    (void)thread.join();
  }
};

TEST(MicCleanup, FinishesATakeTheReleaseLeftRecording) {
  DictationHarness h(HarnessOptions{.start_backend = false});
  h.press();
  h.clock->advance(1s);
  h.play_tone(1000ms);
  Cleanup cleanup(h);
  // Only up to the finish: the stop's own wait for the audio must not run out meanwhile.
  cleanup.pump(850ms, [&] { return h.phase() != shell::AppPhase::recording; });
  (void)cleanup.thread.join();
  h.settle();
  EXPECT_EQ(h.scripted_speech->calls().size(), 1u);
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
}

TEST(MicCleanup, DoesNothingWhileTheLongDictationIsLocked) {
  DictationHarness h(HarnessOptions{.start_backend = false});
  h.press();
  h.long_dictation->is_locked = true;
  Cleanup cleanup(h);
  cleanup.finish(850ms);
  EXPECT_EQ(h.phase(), shell::AppPhase::recording);
  EXPECT_TRUE(h.mic->stream_playing());
}

TEST(MicCleanup, LetsGoOfAStreamLeftOpenWithoutATake) {
  DictationHarness h(HarnessOptions{.start_backend = false});
  h.press();
  h.shared->record.lock()->phase = shell::AppPhase::idle;  // the state was reset, the stream was not
  Cleanup cleanup(h);
  cleanup.finish(850ms);
  // The recorder lets the stream go on its own thread, which may wait on the clock too.
  cleanup.pump(100ms, [&] { return h.mic->stream_dropped(); });
  EXPECT_TRUE(h.scripted_speech->calls().empty()) << "the stale audio is discarded";
}

TEST(MicCleanup, ACleanReleaseIsCheckedTwice) {
  DictationHarness h(HarnessOptions{.start_backend = false});
  Cleanup cleanup(h);
  cleanup.finish(850ms);
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  EXPECT_TRUE(h.events().empty());
}

}  // namespace
}  // namespace hesk::dictation
