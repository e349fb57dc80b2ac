// The front end's dictation commands over a harness program: what each does in each phase, the
// paste of the stored result, and the retry's refusals.

#include "desktop/dictation/dictation_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop/assistant/kelo_commands.h"
#include "desktop/assistant/problem_commands.h"
#include "desktop/dictation/assistant_link.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/tray/tray_polish.h"
#include "testing/dictation_harness/dictation_harness.h"

namespace hesk::dictation {
namespace {

using namespace std::chrono_literals;
using shell::AppPhase;
using testing::DictationHarness;

// A well-formed UUID, so retry_recording's id check lets it through and the later refusals can be
// reached. The "a path" row puts "../../" in front of this same text, which shows that the whole
// id is judged and not just its tail.
constexpr const char* kAudioId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Brings the harness program into `phase` the way the program gets there.
void enter(DictationHarness& h, AppPhase phase) {
  if (phase == AppPhase::recording) {
    h.press();
    h.clock->advance(1s);
    h.play_tone(1000ms);
    // A failed ASSERT returns from enter alone and the calling test carries on, so the checks
    // after the call may fail as well. ASSERT also needs a function that returns void.
    ASSERT_EQ(h.phase(), AppPhase::recording);
  } else if (phase == AppPhase::processing) {
    // Just the phase field is written; no key was pressed and no audio exists behind it. That is
    // why the processing rows expect no speech-to-text call. Idle needs no branch, since a new
    // harness starts there.
    h.shared->record.lock()->phase = AppPhase::processing;
  }
}

// Three commands are crossed with three phases, each row on a harness of its own so that nothing
// carries over. The rows show that the two end commands act on a running take but, unlike toggle,
// start none from idle.
TEST(DictationCommands, EachCommandInEachPhase) {
  // Each command's reply state: toggle replies with the app state, the others with nothing.
  using Command = std::function<support::Result<std::optional<std::string>>(DictationHarness&)>;
  // The three commands return different types, so each is wrapped to give an optional state text.
  // A command's error passes through as the wrapper's error and is caught by the ASSERT on the
  // reply.
  const Command toggle = [](DictationHarness& h) -> support::Result<std::optional<std::string>> {
    TRY_ASSIGN(shell::AppSnapshot reply, toggle_recording(*h.app, h.shared, h.backend));
    return reply.state;
  };
  const Command followup = [](DictationHarness& h) -> support::Result<std::optional<std::string>> {
    TRY(assistant::kelo_followup_end(*h.app, h.shared, h.backend));
    return std::nullopt;
  };
  const Command problem = [](DictationHarness& h) -> support::Result<std::optional<std::string>> {
    TRY(assistant::developer_problem_end(*h.app, h.shared, h.backend));
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Command command;
    AppPhase before;
    AppPhase after_call;  // when no take was finished
    bool take_finished;
    // The state toggle replies with; none where the take may already have settled.
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"toggle idle", toggle, AppPhase::idle, AppPhase::recording, false, "recording"},
      {"toggle recording", toggle, AppPhase::recording, AppPhase::processing, true, std::nullopt},
      {"toggle processing", toggle, AppPhase::processing, AppPhase::processing, false, "processing"},
      {"follow-up end idle", followup, AppPhase::idle, AppPhase::idle, false, std::nullopt},
      {"follow-up end recording", followup, AppPhase::recording, AppPhase::processing, true, std::nullopt},
      {"follow-up end processing", followup, AppPhase::processing, AppPhase::processing, false, std::nullopt},
      {"problem end idle", problem, AppPhase::idle, AppPhase::idle, false, std::nullopt},
      {"problem end recording", problem, AppPhase::recording, AppPhase::processing, true, std::nullopt},
      {"problem end processing", problem, AppPhase::processing, AppPhase::processing, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h;
    ASSERT_TRUE(h.fake_backend->ok());
    // The routed ends reach the pipeline through the link the program registers.
    ASSERT_TRUE(register_assistant_link(*h.states));
    enter(h, c.before);
    auto reply = c.command(h);
    ASSERT_TRUE(reply) << reply.error();
    // An empty reply means "not checked", not "expected to be empty".
    if (c.reply) {
      EXPECT_EQ(*reply, c.reply);
    }
    if (c.take_finished) {
      // The pipeline may already have moved past processing by now, so the one sure fact before
      // settle is that recording has ended. The exact end state, idle after one speech-to-text
      // call, is checked once the take has settled.
      EXPECT_NE(h.phase(), AppPhase::recording);
      h.settle();
      EXPECT_EQ(h.scripted_speech->calls().size(), 1u);
      EXPECT_EQ(h.phase(), AppPhase::idle);
    } else {
      EXPECT_EQ(h.phase(), c.after_call);
      EXPECT_TRUE(h.scripted_speech->calls().empty());
    }
    // The "toggle idle" row leaves a take recording. It has to be released first, so that settle
    // has an ending take to wait for.
    if (h.phase() == AppPhase::recording) h.release();
    h.settle();
  }
}

// Commands called from the front end report a poisoned lock as an error instead of recovering it,
// and the phase stays as it was.
TEST(DictationCommands, APoisonedStateLockRejectsAndChangesNothing) {
  DictationHarness h(testing::HarnessOptions{.start_backend = false});
  try {
    // The guard is still alive when the exception is thrown, so it is destroyed during unwinding,
    // and that poisons the lock. Catching the exception outside the guard's scope lets the test go
    // on with the lock in that state.
    auto guard = h.shared->record.lock();
    throw std::runtime_error("a panic while the state is held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(toggle_recording(*h.app, h.shared, h.backend).error(), kLockFailedText);
  EXPECT_EQ(assistant::kelo_followup_end(*h.app, h.shared, h.backend).error(), kLockFailedText);
  EXPECT_EQ(h.phase(), AppPhase::idle);
}

TEST(PasteLatest, NothingStoredRepliesFalseAndAStoredTextPastesEachTime) {
  DictationHarness h(testing::HarnessOptions{.start_backend = false});
  auto latest = h.states->state<shell::LatestResult>();
  // With nothing stored the call succeeds with the value false. That differs from the failed paste
  // in the next test, which is an error.
  EXPECT_EQ(paste_latest(*h.app, *latest), false);
  EXPECT_EQ(h.typed_text(), "");

  *latest->text.lock() = std::string("caf\xC3\xA9 ok");
  // Two pastes in a row show that the first does not use up the text: the field ends with both
  // copies joined, with no separator added.
  EXPECT_EQ(paste_latest(*h.app, *latest), true);
  EXPECT_EQ(paste_latest(*h.app, *latest), true);
  EXPECT_EQ(h.typed_text(), "caf\xC3\xA9 okcaf\xC3\xA9 ok");
  EXPECT_EQ(*latest->text.lock(), "caf\xC3\xA9 ok") << "the stored text stays";
}

TEST(PasteLatest, WithoutTextInsertionThePasteFailsWithItsReason) {
  DictationHarness h(testing::HarnessOptions{.start_backend = false});
  // The paster is removed from the program's state, while the text sits in a local LatestResult.
  // Some text must be stored, because an empty result is answered with false and no paste is
  // tried.
  h.states->state<shell::TextInsertionState>()->paster.reset();
  shell::LatestResult latest;
  *latest.text.lock() = std::string("x");
  auto reply = paste_latest(*h.app, latest);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("paste failed: ")) << reply.error();
}

TEST(RetryRecording, RefusalsComeBeforeAnyWork) {
  struct Case {
    const char* name;
    std::string id;
    AppPhase phase;
    bool wav_saved;
    std::string error_start;
  };
  const Case cases[] = {
      // A file of that name exists: an id that is no UUID is refused without looking at it.
      {"not a uuid", "take-one", AppPhase::idle, true, std::string(shell::kInvalidSavedAudioIdText)},
      {"a path", "../../" + std::string(kAudioId), AppPhase::idle, true, std::string(shell::kInvalidSavedAudioIdText)},
      {"missing wav", kAudioId, AppPhase::idle, false, "saved audio not found: "},
      {"while recording", kAudioId, AppPhase::recording, true, std::string(shell::kBusyText)},
      {"while processing", kAudioId, AppPhase::processing, true, std::string(shell::kBusyText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationHarness h(testing::HarnessOptions{.start_backend = false});
    std::filesystem::create_directories(h.saved_audio_dir());
    // The file is written for the malformed ids too, so their refusal cannot come from a missing
    // file. Four bytes are enough because the refusal comes before any audio is needed. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // retry is called.
    if (c.wav_saved) std::ofstream(h.saved_audio_dir() / (c.id + ".wav")) << "RIFF";
    enter(h, c.phase);
    auto started = retry_recording(*h.app, c.id, h.shared, h.backend);
    ASSERT_FALSE(started);
    // Just the start is compared, because the missing-file text goes on after its colon.
    EXPECT_TRUE(started.error().starts_with(c.error_start)) << started.error();
    // A refused retry must leave the phase alone; otherwise it would disturb the take that made
    // the program busy.
    EXPECT_EQ(h.phase(), c.phase);
    if (h.phase() == AppPhase::recording) h.release();
    h.settle();
  }
}

}  // namespace
}  // namespace hesk::dictation
