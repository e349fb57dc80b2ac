// The dictation meeting-mode commands through the real dispatcher, over the recording dictation
// pipeline and the speaker reference on the fake loopback layer: entering, leaving, pausing and
// resuming the mode with the change counter each step raises, the refusals that change nothing,
// a speaker reference that cannot start, and a poisoned dictation lock at the start undone.
#include "desktop/commands/meeting/meeting_mode_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/paths/app_paths.h"
#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/meeting/engine/capture/speaker_reference.h"
#include "desktop/meeting/engine/models/asr_engine.h"
#include "desktop/meeting/engine/models/asr_sources.h"
#include "desktop/meeting/engine/models/model_files.h"
#include "desktop/meeting/model/meeting_settings.h"
#include "desktop/shell/events/voice_events.h"
#include "desktop/shell/meeting/meeting_mode_state.h"
#include "desktop/shell/state/dictation_states.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/audio/fake/fake_loopback.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

namespace fs = std::filesystem;

using platform::CommandAnswer;
using platform::fake::FakeLoopbackHost;
using platform::fake::LoopbackCall;
using shell::AppPhase;
using shell::RecordingRoute;
using support::json::Object;
using support::json::Value;

// Nested text from three layers: only the tail "no sink" is what a test gives the fake loopback,
// the two parts before it are added on the way up. The whole string is compared in the status
// reason, the raw error and the log line, so a changed prefix fails in all three.
constexpr const char* kSpeakerNoSink = "speaker reference open failed: default output device lookup failed: no sink";
// The entry a take started by the mode leaves in the recorded calls. Tests compare the whole call
// list with it, so an unexpected extra call fails as well as a missing one.
constexpr const char* kMeetingTakeStart = "start cycle_gap=true";

// The status fields as the reply and "meeting-stt-state" carry them.
Value meeting_stt_json(bool active, bool muted, bool gate, const std::string& reason) {
  // Replies are compared whole, so a field added to the status must be added here too.
  Object out;
  out.append_unchecked("active", Value(active));
  out.append_unchecked("muted", Value(muted));
  // Derived and not passed in: an active mode that is muted, true and true, gives false here.
  out.append_unchecked("capture_running", Value(active && !muted));
  out.append_unchecked("speaker_reference_available", Value(gate));
  // One argument feeds this field and the one before, so the tests expect the reference to be
  // available exactly when the gate is active.
  out.append_unchecked("echo_gate_active", Value(gate));
  out.append_unchecked("local_speech_active", Value(false));
  out.append_unchecked("last_gate_reason", Value(reason));
  return Value(std::move(out));
}

// Hands the commands the same state objects the tests hold, so a test can put the mode, route or
// reference into any state directly and then read what one command changed. The states are managed
// before install binds the commands, and the settings are pointed at this test's folders before
// that.
class MeetingModeDispatch : public shell::testing::ShellStateTest {
 protected:
  MeetingModeDispatch() {
    // HOME lies inside the temporary folder, so nothing looked up under it can come from the
    // machine that runs the test.
    asr_env.set("HOME", (temp.path() / "home").string());
    fs::create_directories(core::app_data_dir(*folders));
    meeting::reset_meeting_settings_for_tests({folders, asr_env, nullptr});
    fx.states->manage(mode);
    fx.states->manage(reference);
    fx.states->manage(routes);
    fx.states->manage(backend);
    install(fx.app, CommandServices{folders, asr_env, std::make_shared<platform::FakeUriOpener>()});
  }
  ~MeetingModeDispatch() override {
    // The handler goes before the settings, so no command can be dispatched while they are being
    // reset. The settings are global, and leaving them would let this test's folders leak into the
    // next one.
    fx.shell->set_command_handler({});
    meeting::reset_meeting_settings_for_tests({});
  }

  // The whisper tool, the catalog model and the Silero model where a normal installation has
  // them; the tool is named by the environment, which the bindings took at install.
  void install_meeting_engine() {
    const fs::path tools = temp.path() / "tools";
    fs::create_directories(tools);
    const fs::path tool = tools / "whisper-cli";
    sized_file(tool, 64);
    // A file made by a stream has no execute bit, so it is set here. The folder's mode is set
    // outright too, which keeps the umask of the test run out of the result.
    fs::permissions(tool, fs::perms(0755));
    fs::permissions(tools, fs::perms(0755));
    asr_env.set("TOLVANE_WHISPER_CPP_BIN", tool.string());
    // The constructor handed over the environment before the tool was named in it, so the settings
    // are reset with the changed one.
    meeting::reset_meeting_settings_for_tests({folders, asr_env, nullptr});
    meeting::MeetingAsrSources sources;
    sources.folders = folders;
    const fs::path models = meeting::local_models_dir(sources);
    // Both models have exactly the minimum size, the smallest file that passes for an installed
    // one; their content is only zeros.
    sized_file(models / "ggml-oriserve-hinglish-fp16.bin", meeting::kMinModelFileBytes);
    sized_file(models / "ggml-silero-v5.1.2.bin", meeting::kMinVadFileBytes);
    // The bindings made in the constructor still know no tool. They are dropped and the commands
    // installed a second time with the new environment.
    fx.shell->set_command_handler({});
    install(fx.app, CommandServices{folders, asr_env, std::make_shared<platform::FakeUriOpener>()});
  }

  static void sized_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    // The inner block above has closed the stream by now, so an empty file exists to be grown. The
    // added length reads as zeros, which gives large model files without writing their bytes.
    fs::resize_file(path, size);
  }

  // Sends a command with an empty payload and waits for a bounded time. A timeout is recorded as a
  // failure and turned into a stand-alone "no answer" value, so the caller's comparison fails
  // instead of reading an empty optional.
  CommandAnswer call(std::string_view name) {
    auto answer = fx.shell->invoke("main", name, Value(Object{}))->wait(shell::testing::kRealBound);
    EXPECT_TRUE(answer.has_value()) << name;
    return answer.value_or(CommandAnswer{true, Value("no answer")});
  }

  // Writes the flags straight into the state, without a command and without raising the counter,
  // so each later difference in the counter belongs to the command under test. The mute is kept in
  // the flag called stopping.
  void set_mode(bool active, bool muted) {
    mode->active->store(active);
    mode->stopping->store(muted);
  }
  void set_route(RecordingRoute route) { *routes->route.lock() = route; }
  std::uint64_t counter() const { return mode->generation->load(); }
  shell::MeetingSttStatus status() const { return shell::meeting_stt_status(*mode); }
  // Counts over the whole life of the fake host. Tests that run several cases therefore take the
  // number before a call and compare the difference.
  std::size_t activations() const {
    const auto events = loopback->events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), "activate"));
  }
  // Payloads come back in the order of emission and include those of earlier cases, so back() is
  // the newest one.
  std::vector<Value> events_named(std::string_view name) const {
    std::vector<Value> out;
    for (const auto& event : fx.shell->emitted()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }
  std::size_t state_events() const { return events_named("meeting-stt-state").size(); }

  support::Env asr_env = support::Env::hermetic();
  std::shared_ptr<shell::MeetingModeState> mode = std::make_shared<shell::MeetingModeState>();
  std::shared_ptr<FakeLoopbackHost> loopback = std::make_shared<FakeLoopbackHost>(platform::float_mix_format(16000, 1));
  // Members are built in the order they are declared, so mode and loopback must stay above this
  // one. Taking the mode's own echo gate is what lets the status read from the mode show what the
  // reference did.
  std::shared_ptr<meeting::SpeakerReference> reference =
      std::make_shared<meeting::SpeakerReference>(mode->echo_gate, loopback, fx.clock);
  std::shared_ptr<shell::RecordingRouteState> routes = std::make_shared<shell::RecordingRouteState>();
  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
};

TEST_F(MeetingModeDispatch, StartWithoutAMeetingEngineIsRefusedAndChangesNothing) {
  // No tool or model has been put in place here, and the refusal comes before the flags, the
  // counter, the pipeline or the loopback are touched.
  EXPECT_EQ(call("start_meeting_stt"), rejection(std::string(meeting::kWhisperToolMissingSentence)));
  EXPECT_FALSE(mode->active->load());
  EXPECT_EQ(counter(), 0u);
  EXPECT_TRUE(dictation->calls().empty());
  EXPECT_TRUE(loopback->events().empty());
  EXPECT_TRUE(fx.shell->emitted().empty());
}

// Every start clears the mute, counts once and (re)starts the speaker reference; a take starts
// unless the mode was already on while dictation is busy.
TEST_F(MeetingModeDispatch, StartBeginsATakeUnlessTheModeWasOnAndDictationBusy) {
  install_meeting_engine();
  struct Case {
    const char* name;
    bool was_active;
    AppPhase phase;
    bool takes;
  };
  // The first three rows start a take and the last two do not, so the expected call list grows to
  // 1, 2 and 3 entries and then stays at 3.
  const std::vector<Case> cases = {
      {"off, idle", false, AppPhase::idle, true},
      {"off, recording", false, AppPhase::recording, true},
      {"on, idle", true, AppPhase::idle, true},
      {"on, recording", true, AppPhase::recording, false},
      {"on, processing", true, AppPhase::processing, false},
  };
  std::size_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Muted, so the speaker reference is stopped as a mute leaves it.
    set_mode(c.was_active, true);
    // A reference that was still ready from the row before would not be activated again, and the
    // count of one more activation below would not hold.
    meeting::stop_speaker_reference(*reference);
    set_phase(c.phase);
    const std::uint64_t before = counter();
    const std::size_t activated = activations();
    const std::size_t events = state_events();

    const CommandAnswer answer = call("start_meeting_stt");
    const Value expected = meeting_stt_json(true, false, true, "speaker_reference_ready");
    EXPECT_EQ(answer, reply(expected));
    EXPECT_EQ(counter(), before + 1);
    EXPECT_EQ(activations(), activated + 1);
    starts += c.takes ? 1 : 0;
    EXPECT_EQ(dictation->calls(), std::vector<std::string>(starts, kMeetingTakeStart));
    // An assertion that ends the test, because back() on an empty list in the next check would be
    // undefined.
    ASSERT_EQ(state_events(), events + 1);
    EXPECT_EQ(events_named("meeting-stt-state").back(), expected);
  }
}

// The reference already running and ready is not started again.
TEST_F(MeetingModeDispatch, StartWhileLiveKeepsTheRunningSpeakerReference) {
  install_meeting_engine();
  ASSERT_FALSE(call("start_meeting_stt").rejected);
  // The phase is set by hand to make dictation busy. With the mode already on, the second start
  // then adds no take, yet it still raises the counter from 1 to 2.
  set_phase(AppPhase::recording);
  ASSERT_FALSE(call("start_meeting_stt").rejected);
  EXPECT_EQ(activations(), 1u);
  EXPECT_EQ(counter(), 2u);
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{kMeetingTakeStart});
}

TEST_F(MeetingModeDispatch, ASpeakerReferenceThatCannotStartIsReportedAndFailsNothing) {
  install_meeting_engine();
  // The failure stays in force for both rows, so each of them meets the same error.
  loopback->fail(LoopbackCall::Endpoint, "no sink");
  struct Case {
    const char* name;
    const char* command;
    bool muted_before;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"entering", "start_meeting_stt", false, "[meeting_mode] speaker filter unavailable: "},
      {"resuming", "toggle_meeting_mute", true, "[meeting_mode] speaker filter unavailable after resume: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(true, c.muted_before);
    // Idle in both rows, so a take is due; the point is that it starts although the reference
    // failed.
    set_phase(AppPhase::idle);
    const std::size_t takes = dictation->calls().size();
    const std::size_t errors = events_named("voice-error").size();

    // Still a reply and not a rejection: the mode is active and unmuted, the gate is off, and the
    // reason carries the full error.
    EXPECT_EQ(call(c.command), reply(meeting_stt_json(true, false, false, kSpeakerNoSink)));
    EXPECT_EQ(dictation->calls().size(), takes + 1);
    const std::vector<Value> shown = events_named("voice-error");
    ASSERT_EQ(shown.size(), errors + 1);
    // The page gets a short sentence to show and the complete error beside it in raw_error.
    EXPECT_EQ(shown.back(), Value(Object{{"audio_id", nullptr},
                                         {"auto_hide_ms", 3500},
                                         {"message", "Speaker filter unavailable"},
                                         {"raw_error", kSpeakerNoSink}}));
    // The prefixes differ between entering and resuming, so a count of 1 also shows that the
    // warning came from the expected path.
    EXPECT_EQ(logger.sink().count(support::log::Level::Warn, std::string(c.log) + kSpeakerNoSink), 1u);
  }
}

// Left set, the flags would hold the record key for a meeting that records nothing: the mode goes
// back to where it was, with one more count, and the speaker reference runs only if that is live.
TEST_F(MeetingModeDispatch, APoisonedDictationLockUndoesTheStart) {
  install_meeting_engine();
  // Poisoned once before the loop; the lock stays that way, and all three rows meet it.
  poison_shared_app();
  struct Case {
    const char* name;
    bool active;
    bool muted;
  };
  const std::vector<Case> cases = {
      {"off", false, false},
      {"on and muted", true, true},
      {"on and live", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(c.active, c.muted);
    // The reference is brought in line with the flags, since the undo is judged by whether it
    // matches the earlier state.
    if (c.active && !c.muted) {
      ASSERT_TRUE(meeting::start_speaker_reference(*reference));
    } else {
      meeting::stop_speaker_reference(*reference);
    }
    const std::uint64_t before = counter();
    const std::size_t events = state_events();

    EXPECT_EQ(call("start_meeting_stt"), rejection("lock failed"));
    EXPECT_EQ(mode->active->load(), c.active);
    EXPECT_EQ(mode->stopping->load(), c.muted);
    // One count for the start and one for taking it back. From 0 the three rows reach 2, 4 and 6,
    // so the counter does not return to its old value even though the flags do.
    EXPECT_EQ(counter(), before + 2);
    const bool live = c.active && !c.muted;
    EXPECT_EQ(status().echo_gate_active, live);
    EXPECT_EQ(status().last_gate_reason, live ? "speaker_reference_ready" : "stopped");
    EXPECT_TRUE(dictation->calls().empty());
    // Neither the start nor its undoing is announced; the rejection is all the page gets.
    EXPECT_EQ(state_events(), events);
  }
}

TEST_F(MeetingModeDispatch, StopWhileOffStillClearsStopsAndCounts) {
  // An inconsistent state on purpose: the mode is off, but the mute is set and the reference runs.
  // The stop has to clear both, as the unmuted reply and the stopped loopback show.
  set_mode(false, true);
  ASSERT_TRUE(meeting::start_speaker_reference(*reference));
  EXPECT_EQ(call("stop_meeting_stt"), reply(meeting_stt_json(false, false, false, "stopped")));
  EXPECT_EQ(counter(), 1u);
  EXPECT_FALSE(loopback->started());
  EXPECT_EQ(state_events(), 1u);
  EXPECT_TRUE(dictation->calls().empty());
}

// Only a take recording on the meeting route is cancelled, and the cancel then announces the
// state in the command's place.
TEST_F(MeetingModeDispatch, StopCancelsOnlyTheMeetingTake) {
  struct Case {
    const char* name;
    AppPhase phase;
    RecordingRoute route;
    bool cancels;
  };
  const std::vector<Case> cases = {
      {"meeting take", AppPhase::recording, RecordingRoute::meeting, true},
      {"dictation take", AppPhase::recording, RecordingRoute::normal, false},
      {"processing a meeting chunk", AppPhase::processing, RecordingRoute::meeting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_mode(true, false);
    set_phase(c.phase);
    set_route(c.route);
    const std::uint64_t before = counter();
    const std::size_t events = state_events();
    const std::size_t app_states = events_named("app-state").size();

    EXPECT_EQ(call("stop_meeting_stt"), reply(meeting_stt_json(false, false, false, "stopped")));
    EXPECT_EQ(counter(), before + 1);
    // One announcement in every row. Where the take is cancelled it comes from the cancel, so a
    // second one from the command would fail the first row.
    EXPECT_EQ(state_events(), events + 1);
    EXPECT_EQ(events_named("app-state").size(), app_states + (c.cancels ? 1 : 0));
    // The cancel returns the phase to idle and the route to none. In the other two rows both stay
    // as they were, so leaving the mode does not disturb a normal take or a chunk in processing.
    EXPECT_EQ(shared->record.lock()->phase, c.cancels ? AppPhase::idle : c.phase);
    EXPECT_EQ(*routes->route.lock(), c.cancels ? RecordingRoute::none : c.route);
  }
}

TEST_F(MeetingModeDispatch, StopWithAPoisonedDictationLockFailsWithTheModeLeft) {
  set_mode(true, false);
  poison_shared_app();
  EXPECT_EQ(call("stop_meeting_stt"), rejection("lock failed"));
  // The rejection does not mean that nothing happened: the mode was switched off and counted
  // before the lock was needed.
  EXPECT_FALSE(mode->active->load());
  EXPECT_EQ(counter(), 1u);
}

TEST_F(MeetingModeDispatch, ToggleWhileOffIsRefused) {
  // The mute is set although the mode is off, so a toggle that flipped it before refusing would be
  // seen.
  set_mode(false, true);
  EXPECT_EQ(call("toggle_meeting_mute"), rejection("not in meeting mode"));
  EXPECT_TRUE(mode->stopping->load());
  EXPECT_EQ(counter(), 0u);
  EXPECT_TRUE(fx.shell->emitted().empty());
}

TEST_F(MeetingModeDispatch, MuteCancelsTheMeetingTakeAndResumeStartsTheNext) {
  set_mode(true, false);
  ASSERT_TRUE(meeting::start_speaker_reference(*reference));
  set_phase(AppPhase::recording);
  set_route(RecordingRoute::meeting);

  EXPECT_EQ(call("toggle_meeting_mute"), reply(meeting_stt_json(true, true, false, "stopped")));
  EXPECT_EQ(counter(), 1u);
  EXPECT_FALSE(loopback->started());
  EXPECT_EQ(shared->record.lock()->phase, AppPhase::idle);
  // The command's announcement, then the cancel's.
  EXPECT_EQ(state_events(), 2u);
  EXPECT_TRUE(dictation->calls().empty());

  // No phase is set in between: the cancel above left dictation idle, which the resume needs
  // before it may start a take.
  EXPECT_EQ(call("toggle_meeting_mute"), reply(meeting_stt_json(true, false, true, "speaker_reference_ready")));
  EXPECT_EQ(counter(), 2u);
  // The first activation is the test's own start of the reference, the second comes from the
  // resume.
  EXPECT_EQ(activations(), 2u);
  EXPECT_EQ(state_events(), 3u);
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{kMeetingTakeStart});
}

TEST_F(MeetingModeDispatch, ResumeWhileDictationIsBusyIsRefusedAndStaysMuted) {
  for (AppPhase phase : {AppPhase::processing, AppPhase::recording}) {
    SCOPED_TRACE(std::string(shell::phase_label(phase)));
    set_mode(true, true);
    set_phase(phase);
    EXPECT_EQ(call("toggle_meeting_mute"),
              rejection("finish the current Tolvane recording before resuming meeting capture"));
    EXPECT_TRUE(mode->stopping->load());
    // Absolute zeros work in both rounds because a refusal adds nothing that the second round
    // would have to subtract.
    EXPECT_EQ(counter(), 0u);
    EXPECT_TRUE(loopback->events().empty());
    EXPECT_TRUE(dictation->calls().empty());
    EXPECT_EQ(state_events(), 0u);
  }
}

TEST_F(MeetingModeDispatch, ToggleWithAPoisonedDictationLockChangesNothing) {
  set_mode(true, false);
  poison_shared_app();
  EXPECT_EQ(call("toggle_meeting_mute"), rejection("lock failed"));
  // Unlike the stop, the toggle leaves its flag and the counter alone when the lock fails, so the
  // same call can simply be made again.
  EXPECT_FALSE(mode->stopping->load());
  EXPECT_EQ(counter(), 0u);
}

TEST_F(MeetingModeDispatch, TheStatusIsEmittedOnEveryCall) {
  set_mode(true, true);
  // The reason is "not_started" and not "stopped", because the reference has not run at all in
  // this test. Asking for the status emits it but does not raise the counter.
  const Value expected = meeting_stt_json(true, true, false, "not_started");
  EXPECT_EQ(call("get_meeting_stt_status"), reply(expected));
  EXPECT_EQ(call("get_meeting_stt_status"), reply(expected));
  EXPECT_EQ(events_named("meeting-stt-state"), (std::vector<Value>{expected, expected}));
  EXPECT_EQ(counter(), 0u);
}

}  // namespace
}  // namespace hesk::commands
