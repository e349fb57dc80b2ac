#include "desktop/commands/dictation/app_state_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "desktop/backend_client/backend_states.h"
#include "desktop/commands/install.h"
#include "desktop/commands/tests/command_answers.h"
#include "desktop/shell/recovery/saved_audio_retry.h"
#include "desktop/shell/state/app_snapshot.h"
#include "desktop/shell/state/permission_states.h"
#include "desktop/shell/tests/shell_state_fixture.h"
#include "platform/uri/fake/fake_uri_opener.h"

namespace hesk::commands {
namespace {

using platform::CommandAnswer;
using shell::AppPhase;
using support::json::Object;
using support::json::Value;

constexpr const char* kAudioId = "5b1d0c2e-8f3a-4d6b-9e7c-0a1b2c3d4e5f";

// Keeps its own pointers to the state objects it registers with the app, so a test can change or
// read the very objects the commands work on.
class AppStateCommands : public shell::testing::ShellStateTest {
 protected:
  AppStateCommands() {
    fx.states->manage(backend);
    fx.states->manage(latest);
    fx.states->manage(failed);
  }
  // The destructor body runs before the members and the base fixture are destroyed, so the handler
  // is gone while the services it was installed with still exist.
  ~AppStateCommands() override { fx.shell->set_command_handler({}); }

  CommandServices services() { return CommandServices{folders, env, opener}; }

  // As the shell calls it: on the event loop, so the tray applies its changes at once.
  CommandAnswer call(std::string_view name, Value payload = Object{}, std::optional<CommandServices> with = {}) {
    // Installing again on each call lets `with` replace the services for one call; without it the
    // fixture's own services are used.
    install(fx.app, with ? *with : services());
    std::optional<CommandAnswer> answer;
    on_event_loop([&] { answer = fx.shell->invoke("main", name, std::move(payload))->answer(); });
    EXPECT_TRUE(answer.has_value()) << name;
    // An empty answer has already failed the test above; the fallback rejection only keeps the
    // caller from reading an empty optional.
    return answer.value_or(rejection("no answer"));
  }

  // What get_snapshot must answer right now, built the way the shell builds it for the events.
  Value expected_snapshot() {
    auto snapshot = shell::app_state_for_command(fx.app, *shared);
    EXPECT_TRUE(snapshot.has_value());
    return shell::snapshot_json(*snapshot);
  }

  void start_session(AppPhase phase, std::string id) {
    set_phase(phase);
    *sessions->current_id.lock() = std::move(id);
  }

  std::shared_ptr<backend_client::BackendState> backend = std::make_shared<backend_client::BackendState>();
  std::shared_ptr<shell::LatestResult> latest = std::make_shared<shell::LatestResult>();
  std::shared_ptr<shell::LastFailedVoiceActionState> failed = std::make_shared<shell::LastFailedVoiceActionState>();
  std::shared_ptr<platform::FakeUriOpener> opener = std::make_shared<platform::FakeUriOpener>();
};

// Every command here answers with the full snapshot, but only `bootstrap` and `set_mode` also
// redraw the tray. The tray title shows the difference, since it changes only when a refresh runs
// after the phase has moved to recording.
TEST_F(AppStateCommands, SnapshotCommandsAnswerTheStateAndOnlySomeRefreshTheTray) {
  ASSERT_TRUE(shell::setup_tray(fx.app, shared).has_value());
  struct Case {
    const char* command;
    Value payload;
    bool refreshes_tray;
  };
  // The two `set_mode` rows show that any string is accepted as the key, even an empty one, and
  // that extra members do not matter.
  const Case cases[] = {
      {"bootstrap", Object{}, true},
      {"get_snapshot", Object{}, false},
      {"set_mode", Object{{"key", "anything-at-all"}}, true},
      {"set_mode", Object{{"key", ""}, {"extra", 3}}, true},
      {"request_accessibility", Object{}, false},
      {"request_input_monitoring", Object{}, false},
      {"request_microphone", Object{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    start_session(AppPhase::idle, "session-7");
    // Puts the title back to its idle form. `bootstrap` leaves the recording title behind, and
    // without this reset the following `get_snapshot` row would find that title and fail although
    // it refreshed nothing.
    on_event_loop([&] { shell::refresh_tray(fx.app, "idle"); });
    auto idle = call(c.command, c.payload);
    ASSERT_FALSE(idle.rejected) << idle.value.dump();
    EXPECT_EQ(idle.value, expected_snapshot());
    EXPECT_EQ(idle.value["state"], Value("idle"));
    // The session id is still set to "session-7" here, so it is the phase, not the presence of an
    // id, that decides whether `recording_id` appears.
    EXPECT_FALSE(idle.value.get_object()->contains("recording_id"));

    start_session(AppPhase::recording, "session-7");
    auto recording = call(c.command, c.payload);
    EXPECT_EQ(recording, reply(expected_snapshot()));
    EXPECT_EQ(recording.value["state"], Value("recording"));
    EXPECT_EQ(recording.value["recording_id"], Value("session-7"));
    EXPECT_EQ(fx.shell->tray_state(shell::kTrayId)->title, c.refreshes_tray ? " \u25CF REC" : "");
  }
  EXPECT_TRUE(dictation->calls().empty());
}

// A missing key, a null and a number are all refused. Only the prefix is compared, because the
// rest of the message depends on which of the three went wrong.
TEST_F(AppStateCommands, SetModeNeedsAStringKey) {
  for (Value payload : {Value(Object{}), Value(Object{{"key", Value()}}), Value(Object{{"key", 1}})}) {
    auto answer = call("set_mode", payload);
    ASSERT_TRUE(answer.rejected) << payload.dump();
    EXPECT_TRUE(answer.value.get_string()->starts_with("invalid args `key` for command `set_mode`: "))
        << answer.value.dump();
  }
}

TEST_F(AppStateCommands, TheStateCommandsAnswerTheKeptProbesAndLookAgain) {
  // The microphone shows up between two asks: the first answer holds what was found before it,
  // and the look it starts reaches the windows and the next answer.
  auto microphone = std::make_shared<std::atomic<bool>>(false);
  auto looked = std::make_shared<std::promise<void>>();
  auto looks = std::make_shared<std::atomic<int>>(0);
  // The look the first answer starts is held until that answer is read, so the answer cannot
  // already hold what the look finds.
  auto release = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::shared_future<void>>(release->get_future().share());
  auto permissions = std::make_shared<shell::PermissionStates>(shell::PermissionProbes{
      [microphone, looked, looks, released] {
        // `fetch_add` returns the count before the addition: 0 for the `refresh` below, 1 for the
        // look started by `get_snapshot`, 2 or more for later ones. Only the second look waits at
        // the gate, and only it fulfils `looked`, which would throw if set twice.
        if (looks->fetch_add(1) == 1) {
          (void)released->wait_for(std::chrono::seconds(10));  // a failure guard, not a pause
          looked->set_value();
        }
        return microphone->load();
      },
      [] { return false; },
      [] { return false; },
  });
  // Fills the kept results with the microphone still off. It runs before the change callback is
  // set, so `changed` can only stand for a later look.
  permissions->refresh();
  auto changed = std::make_shared<std::promise<void>>();
  permissions->set_on_change([changed] { changed->set_value(); });
  fx.states->manage(permissions);

  *microphone = true;
  // The microphone is already on at this point, yet the answer says false: the command reports the
  // kept result and does not wait for the new look.
  auto first = call("get_snapshot");
  ASSERT_FALSE(first.rejected);
  EXPECT_EQ(first.value["microphone_granted"], Value(false));
  release->set_value();
  // Failure guards for the probe thread, not pauses.
  ASSERT_TRUE(fx.app.try_state<shell::PermissionStates>());
  ASSERT_EQ(looked->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << looks->load();
  // `looked` is fulfilled inside the probe, before it returns its value, so it does not prove that
  // the result was kept. The next answer is asked for only once the change has been announced.
  ASSERT_EQ(changed->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto second = call("request_microphone");
  EXPECT_EQ(second.value["microphone_granted"], Value(true));
  EXPECT_EQ(second.value["accessibility_granted"], Value(false));
  EXPECT_EQ(second.value["input_monitoring_granted"], Value(false));
}

TEST_F(AppStateCommands, PoisonedDictationStateRejectsEveryStateCommand) {
  poison_shared_app();
  for (const char* command : {"bootstrap", "get_snapshot", "toggle_recording", "request_microphone"}) {
    EXPECT_EQ(call(command), rejection("lock failed")) << command;
  }
  // The key is valid, so the rejection comes from the lock and not from the argument check.
  EXPECT_EQ(call("set_mode", Object{{"key", "mini"}}), rejection("lock failed"));
  EXPECT_TRUE(dictation->calls().empty());
}

// Toggling starts a dictation when idle, finishes it when recording and does nothing while
// processing. The answer must describe the phase after that action: the idle row already answers
// "recording".
TEST_F(AppStateCommands, ToggleRecordingActsOnThePhaseAndAnswersTheStateAfterIt) {
  // A start moves to recording with a new session, as the pipeline does.
  dictation->on_start = [this](shell::SharedApp& app) {
    app.record.lock()->phase = AppPhase::recording;
    *sessions->current_id.lock() = "session-new";
  };
  struct Case {
    AppPhase before;
    std::vector<std::string> calls;
    const char* state_after;
  };
  const Case cases[] = {
      {AppPhase::idle, {"start cycle_gap=true"}, "recording"},
      {AppPhase::recording, {"finish"}, "recording"},  // the stand-in's finish leaves the phase as it is
      {AppPhase::processing, {}, "processing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shell::phase_label(c.before));
    set_phase(c.before);
    const std::size_t before = dictation->calls().size();
    auto answer = call("toggle_recording");
    ASSERT_FALSE(answer.rejected) << answer.value.dump();
    // Both iterators below must come from one vector, so the list is taken once into a local.
    auto calls = dictation->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.calls);
    EXPECT_EQ(answer.value["state"], Value(c.state_after));
    EXPECT_EQ(answer.value, expected_snapshot());
  }
}

// The typing itself is the dictation module's, tested there; here the call reaches that body.
TEST_F(AppStateCommands, PasteLatestAnswersFromTheStoredResult) {
  // An empty store is an ordinary outcome: the command answers false and logs it, with no
  // rejection.
  EXPECT_EQ(call("paste_latest"), reply(Value(false)));
  EXPECT_TRUE(logger.sink().contains(support::log::Level::Info, "[paste_latest] nothing stored yet"));

  // No text insertion is registered here, so the stored text reaches the insertion and fails.
  *latest->text.lock() = "héllo world";
  EXPECT_EQ(call("paste_latest"), rejection("paste failed: no text insertion available"));
  // The text has 11 letters and spaces, but "é" takes two bytes in UTF-8, so the logged 12 is a
  // byte count.
  EXPECT_TRUE(logger.sink().contains(support::log::Level::Info, "[paste_latest] pasting 12 chars"));
  // A failed paste must leave the stored text in place, so it can still be pasted later.
  EXPECT_EQ(*latest->text.lock(), std::optional<std::string>("héllo world"));

  try {
    // The named guard lives until the throw unwinds it. Releasing the lock during an exception
    // poisons it, which is what makes the next call answer "lock failed".
    auto guard = latest->text.lock();
    throw std::runtime_error("a writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("paste_latest"), rejection("lock failed"));
}

// Walks through the refusals one at a time: a malformed id, a well-formed id without a file, a
// missing key, and a phase that is not idle. Only when none applies does the retry start.
TEST_F(AppStateCommands, RetryRecordingStartsTheSavedAudioOrSaysWhyNot) {
  std::filesystem::path wav = *shell::audio_tmp_dir(*folders) / (std::string(kAudioId) + ".wav");
  EXPECT_EQ(call("retry_recording", Object{{"audioId", "../secrets"}}), rejection("invalid saved audio id"));
  EXPECT_EQ(call("retry_recording", Object{{"audioId", kAudioId}}),
            rejection("saved audio not found: No such file or directory"));
  auto missing_key = call("retry_recording");
  ASSERT_TRUE(missing_key.rejected);
  EXPECT_TRUE(missing_key.value.get_string()->starts_with("invalid args `audioId` for command `retry_recording`: "));

  // The file is created only now, so the call above really met a missing one. The temporary stream
  // closes at the end of its statement, so the bytes are written before the next command looks.
  std::filesystem::create_directories(wav.parent_path());
  std::ofstream(wav, std::ios::binary) << "RIFF";
  set_phase(AppPhase::recording);
  EXPECT_EQ(call("retry_recording", Object{{"audioId", kAudioId}}),
            rejection("busy — wait for current operation to finish"));
  EXPECT_TRUE(dictation->calls().empty());

  set_phase(AppPhase::idle);
  EXPECT_EQ(call("retry_recording", Object{{"audioId", kAudioId}}), reply(Value()));
  ASSERT_TRUE(dictation->wait_for_calls(1));
  EXPECT_EQ(dictation->calls(), std::vector<std::string>{"saved_audio_retry source=explicit polish=absent"});
  EXPECT_EQ(call("get_snapshot").value["state"], Value("processing"));
}

}  // namespace
}  // namespace hesk::commands
