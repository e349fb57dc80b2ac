// How a take starts and how it ends when it cannot go on to the finish pipeline.

#include <gtest/gtest.h>

#include <thread>

#include "desktop/dictation/dictation_states.h"
#include "desktop/shell/dictation_seam.h"
#include "desktop/shell/hotkeys/hotkey_flags.h"
#include "desktop/shell/logging/breadcrumbs.h"
#include "desktop/shell/state/dictation_states.h"
#include "support/base/spawn_thread.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using testing::DictationHarness;
using testing::HarnessOptions;

// For tests whose take ends before it needs a backend.
HarnessOptions no_backend() { return HarnessOptions{.start_backend = false}; }

std::vector<std::string> error_messages(const DictationHarness& h) {
  std::vector<std::string> out;
  for (const auto& event : h.events_named("voice-error")) out.emplace_back(*event.payload["message"].as_string());
  return out;
}

// The lock is a temporary that lasts until the end of the return statement, so the message is
// copied out while it is still held.
std::optional<std::string> stored_error(const DictationHarness& h) { return h.shared->record.lock()->last_error; }

// The two expectations differ on purpose: the "Hold Caps Lock" hint is shown but not stored as the
// last error, while silence and missing audio are both shown and stored.
struct StopCase {
  const char* name;
  // What happens between the press and the release, on the harness.
  std::function<void(DictationHarness&)> take;
  std::vector<std::string> voice_errors;
  std::optional<std::string> stored;
};

TEST(RecordingStop, TakesThatCannotBeUsedEndHereAndSayWhy) {
  // The cases also fix the order of the checks. With no audio at all, a 1 s press reports "no
  // audio captured", but a tap gets the hint, so the length of the press is judged before the
  // missing audio.
  const StopCase cases[] = {
      {"a press shorter than half a second (no tail) is a tap",
       [](DictationHarness& h) { h.play_tone(300ms); },
       {"Hold Caps Lock to record"},
       std::nullopt},
      {"a long press whose audio lasts under half a second is too short as well",
       [](DictationHarness& h) {
         // Press length and audio length are set separately: the clock gives a 1 s press, the tone
         // only 0.4 s of sound, which is under the half second.
         h.clock->advance(1s);
         h.play_tone(400ms);
       },
       {"Hold Caps Lock to record"},
       std::nullopt},
      {"a silent microphone",
       [](DictationHarness& h) {
         h.clock->advance(1s);
         h.play_silence(1000ms);
       },
       {"audio is silence"},
       "audio is silence"},
      {"a peak of 0.00005 is silence",
       [](DictationHarness& h) {
         h.clock->advance(1s);
         // The samples are not zero, so silence is judged by a threshold on the peak and not by
         // looking for exact zeros.
         h.play_tone(1000ms, 0.00005f);
       },
       {"audio is silence"},
       "audio is silence"},
      {"no audio at all, after a long press",
       [](DictationHarness& h) { h.clock->advance(1s); },
       {"no audio captured"},
       "no audio captured"},
      {"no audio at all, after a tap", [](DictationHarness&) {}, {"Hold Caps Lock to record"}, std::nullopt},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(no_backend());
    h.press();
    // Without this check a start that failed would also end in idle and could pass for a handled
    // stop.
    ASSERT_EQ(h.phase(), shell::AppPhase::recording);
    c.take(h);
    h.release();
    h.settle();
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    EXPECT_EQ(error_messages(h), c.voice_errors);
    EXPECT_EQ(stored_error(h), c.stored);
    EXPECT_TRUE(h.scripted_speech->calls().empty()) << "nothing reaches speech-to-text";
    // An unusable take must not leave a file behind that a later recovery would offer.
    EXPECT_FALSE(h.recovery_files_exist());
  }
}

// With the default tail the microphone stays open 400 ms after the release: a 0.3 s press then
// holds 0.7 s of audio and goes on to speech-to-text.
TEST(RecordingStop, TheReleaseTailKeepsRecordingAfterTheRelease) {
  // An empty release_tail selects the default tail; it does not mean "no tail".
  DictationHarness h(HarnessOptions{.start_backend = false, .release_tail = std::nullopt});
  h.press();
  h.clock->advance(300ms);
  h.play_tone(300ms);
  std::atomic<bool> released{false};
  // The release blocks on the harness clock for the length of the tail. It needs its own thread,
  // because this one has to play the audio and move the clock on.
  auto release = support::spawn_thread("test-release", [&] {
    h.release();
    released = true;
  });
  // Waits until the release is really sleeping on the clock. Audio played earlier might count as
  // part of the press and prove nothing about the tail.
  ASSERT_TRUE(h.clock->wait_for_waiters(1, 10s));
  EXPECT_EQ(h.phase(), shell::AppPhase::recording) << "still recording during the tail";
  h.play_tone(400ms);
  // The tail ends on the clock; until the stop takes the recorder the phase stays recording.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       h.phase() == shell::AppPhase::recording && std::chrono::steady_clock::now() < until;) {
    // Each step is as long as the whole tail, and the loop repeats it until the phase changes. The
    // 10 s limit is real time, so a stop that never comes fails the test instead of hanging it.
    h.clock->advance(400ms);
    std::this_thread::yield();
  }
  (void)release.join();
  EXPECT_TRUE(released.load());
  h.settle();
  ASSERT_EQ(h.scripted_speech->calls().size(), 1u);
  // A 44-byte WAV header, then 0.7 s x 16000 = 11200 samples of 2 bytes each: 22444 bytes in all.
  // With the 0.3 s press alone it would be 4800 samples.
  EXPECT_EQ(h.scripted_speech->calls()[0].first.size(), 44u + 2u * 11200u) << "0.7 s at 16 kHz";
  EXPECT_EQ(h.scripted_speech->calls()[0].second, "hi") << "no cached language: the default";
}

// A stray release is reported but changes no state, in contrast to the next test, where the
// finishing flag makes the same call silent.
TEST(RecordingStop, AStopWithNothingRecordingSaysSo) {
  DictationHarness h(no_backend());
  h.release();
  EXPECT_EQ(error_messages(h), std::vector<std::string>{"not recording"});
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
}

TEST(RecordingStop, ASecondStopWhileALongTakeFinishesIsIgnored) {
  DictationHarness h(no_backend());
  h.long_dictation->is_finishing = true;
  h.release();
  EXPECT_TRUE(h.events().empty());
}

// The stop that loses the race while the winner's take is processing ends quietly: no error, and
// the phase stays processing, so a new press is refused and cannot supersede the running take.
TEST(RecordingStop, TheLoserOfTheStopRaceLeavesTheProcessingTakeAlone) {
  DictationHarness h;
  ASSERT_TRUE(h.fake_backend->ok());
  std::vector<std::string> during;
  // The callback runs inside the speech-to-text call, when the first release has already taken the
  // recorder. That makes the race the same on every run, without sleeps.
  h.scripted_speech->on_call([&] {
    h.release();  // a second caller: the watchdog, the mic cleanup, a queued finish
    during.push_back(h.phase() == shell::AppPhase::processing ? "processing" : "other");
    // A new press while the take processes, past the bounce guard.
    h.pipeline->start_recording(h.shared, *h.app, false);
  });
  h.press();
  h.clock->advance(1s);
  h.play_tone(1000ms);
  h.release();
  h.settle();
  EXPECT_EQ(during, std::vector<std::string>{"processing"});
  // The single message belongs to the refused start. The losing release adds none, or "not
  // recording" would be in the list too.
  EXPECT_EQ(error_messages(h), std::vector<std::string>{"still processing previous recording"});
  EXPECT_EQ(h.typed_text(), "H\xC3\xA9llo \xF0\x9F\x91\x8B \xE2\x82\xAC!") << "the running take's text is typed";
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
}

// The lock is set directly on the flag, so the unlock event seen here can come only from the stop.
TEST(RecordingStop, TheLongDictationLockIsReleasedWithTheStop) {
  DictationHarness h(no_backend());
  h.press();
  h.long_dictation->is_locked = true;
  h.release();
  EXPECT_FALSE(h.long_dictation->locked());
  EXPECT_EQ(h.events_named("long-dictation-unlocked").size(), 1u);
}

TEST(RecordingStart, AStartIsSkippedWhileAnotherRunsOrJustAfterAFinish) {
  struct Case {
    const char* name;
    std::function<void(DictationHarness&)> before;
    bool enforce_gap;
    bool starts;
  };
  // Places the last finish a number of milliseconds before the harness clock's present time. The
  // inner lambda copies ms because it runs after this call has returned, once the case's harness
  // exists. The gap is 300 ms: 299 is refused and 300 is let through.
  const auto finished_ago = [](std::uint64_t ms) {
    return [ms](DictationHarness& h) { shell::last_finish_ms() = shell::diag_now_ms(*h.clock) - ms; };
  };
  const Case cases[] = {
      {"another start in flight", [](DictationHarness&) { dictation_flags().start_in_flight = true; }, true, false},
      {"299 ms after a finish", finished_ago(299), true, false},
      {"300 ms after a finish", finished_ago(300), true, true},
      {"no finish yet", [](DictationHarness&) { shell::last_finish_ms() = 0; }, true, true},
      {"a restart after an abandoned take is not held back", finished_ago(10), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(no_backend());
    dictation_flags().kelo_armed = true;
    c.before(h);
    // With enforce_gap false the start ignores the time of the last finish, which is why 10 ms is
    // enough in the last case.
    h.pipeline->start_recording(h.shared, *h.app, c.enforce_gap);
    EXPECT_EQ(h.phase() == shell::AppPhase::recording, c.starts);
    // A skipped start is silent: no phase event and no error, so the interface never flickers to
    // recording.
    EXPECT_EQ(h.events_named("app-state").size(), c.starts ? 1u : 0u);
    // A skipped assistant start disarms the assistant; a start that ran used the arming.
    EXPECT_FALSE(dictation_flags().kelo_armed.load());
    EXPECT_TRUE(error_messages(h).empty());
  }
}

TEST(RecordingStart, AFailedStartKeepsTheAssistantArmedAndSaysWhy) {
  DictationHarness h(no_backend());
  // Both the default device and the list are emptied, so that the recorder has no other input to
  // fall back on.
  h.audio->set_default(nullptr);
  h.audio->set_inputs({});
  dictation_flags().kelo_armed = true;
  h.press();
  EXPECT_EQ(h.phase(), shell::AppPhase::idle);
  // In words the user can act on, the recorder's own beside them.
  EXPECT_EQ(error_messages(h), std::vector<std::string>{"No microphone found — check that PulseAudio or PipeWire is "
                                                        "running and a microphone is connected."});
  const auto errors = h.events_named("voice-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["raw_error"].as_string(), "no input device found");
  // Unlike a skipped start, a failed one keeps the arming, so the next press can still go to the
  // assistant.
  EXPECT_TRUE(dictation_flags().kelo_armed.load());
  // The in-flight mark has to be cleared on failure as well; left set, it would make every later
  // start be skipped.
  EXPECT_FALSE(dictation_flags().start_in_flight.load());
}

TEST(RecordingStart, TheShellsRecordKeyFlagsAreTheOnesTheStartReadsAndClears) {
  {
    SCOPED_TRACE("a release during a failed start is dropped with it");
    DictationHarness h(no_backend());
    h.audio->set_default(nullptr);
    h.audio->set_inputs({});
    // Set before the press, this stands for a release that arrived while the start was still
    // running.
    shell::finish_queued() = true;
    h.press();
    EXPECT_EQ(h.phase(), shell::AppPhase::idle);
    // Left set, the hotkey thread would queue a finish for a take that never started.
    EXPECT_FALSE(shell::finish_queued().load());
  }
  {
    SCOPED_TRACE("the assistant hotkey's arming routes the take");
    DictationHarness h(no_backend());
    shell::kelo_recording() = true;
    h.press();
    EXPECT_EQ(*h.states->state<shell::RecordingRouteState>()->route.lock(), shell::RecordingRoute::assistant);
    // The start uses the flag up, so the next take is not sent to the assistant by mistake.
    EXPECT_FALSE(shell::kelo_recording().load());
  }
}

TEST(RecordingStart, TheStartLocksTheTargetAndKeepsTheFieldText) {
  struct Case {
    const char* name;
    std::optional<std::string> field;
    std::optional<std::string> kept;
  };
  // Text is kept exactly as it stands, trailing spaces included. A field with nothing but white
  // space counts as empty and is stored as no text.
  const Case cases[] = {
      {"text", std::string("draft  "), std::string("draft  ")},
      {"spaces only", std::string("  \n "), std::nullopt},
      {"empty", std::string(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(no_backend());
    h.field->set_value(c.field);
    h.press();
    EXPECT_EQ(*h.states->state<ScreenContextState>()->text.lock(), c.kept);
    EXPECT_EQ(*h.states->state<EditTargetState>()->pid.lock(), testing::kTargetPid);
    EXPECT_EQ(h.accessibility->nudges(), std::vector<std::uint32_t>{testing::kTargetPid});
    // Starting a take closes the edit tracking of the one before, with this reason, exactly once.
    EXPECT_EQ(h.edits->finalized(), std::vector<std::string>{"new recording"});
  }
}

TEST(RecordingStart, APendingLongDictationLockTakesHoldWithTheStart) {
  DictationHarness h(no_backend());
  // The request came before there was a take to lock; the start turns it into a real lock and
  // announces it once.
  h.long_dictation->lock_pending = true;
  h.press();
  EXPECT_TRUE(h.long_dictation->locked());
  EXPECT_EQ(h.events_named("long-dictation-locked").size(), 1u);
}

}  // namespace
}  // namespace hesk::dictation
