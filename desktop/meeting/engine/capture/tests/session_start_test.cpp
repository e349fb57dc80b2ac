// Starting a meeting over the fake audio layers: the meeting id and its folder, a second start of
// the same or of another meeting, the live transcript switched off or running, the live knobs, a
// microphone that never answers, starts that race, and a folder with a link planted in it.
#include "desktop/meeting/engine/capture/session_start.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/capture/live_transcript_knobs.h"
#include "desktop/meeting/engine/capture/tests/session_fixture.h"
#include "desktop/meeting/model/processing_state.h"

namespace hesk::meeting::session_start_tests {
namespace {

using namespace std::chrono_literals;
using support::log::Level;
using testing::SessionTest;
using testing::tone;

// Counts entries of any kind, not just folders, and does not descend. A folder that is missing or
// cannot be opened counts as 0.
std::size_t folder_count(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  // The error_code overloads report a failure through ec instead of throwing; if one occurs
  // midway, the loop ends and the entries counted so far are returned.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The cases share one engine state, and each start and each stop takes a generation. The "129
// characters" case is the third start, so its id ends in "-5": two starts and two stops came
// before it.
TEST_F(SessionTest, TheMeetingIdIsTheTrimmedRequestOrOneTheEngineMakes) {
  struct Case {
    const char* name;
    std::optional<std::string> requested;
    std::optional<std::string> expected;  // none: "local-{started_at_ms}-{generation}"
  };
  // An unusable id is replaced, not repaired: 128 characters are accepted as they stand, while 129
  // are not cut down and an inner space is not removed. Only padding at the ends is trimmed.
  const std::vector<Case> cases = {
      {"none", std::nullopt, std::nullopt},
      {"padded", "  team-sync_1  ", "team-sync_1"},
      {"129 characters", std::string(129, 'a'), std::nullopt},
      {"inner space", "team sync", std::nullopt},
      {"128 characters", std::string(128, 'b'), std::string(128, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeetingEngineStatus status = start(c.requested);
    // An ASSERT, because both optionals are dereferenced below.
    ASSERT_TRUE(status.session_id && status.started_at_ms);
    const std::string expected =
        c.expected ? *c.expected
                   : "local-" + std::to_string(*status.started_at_ms) + "-" + std::to_string(status.generation);
    EXPECT_EQ(*status.session_id, expected);
    EXPECT_TRUE(status.active);
    EXPECT_TRUE(status.mic_track_active && status.system_track_active);
    EXPECT_EQ(read_meeting_phase(meetings() / expected), "recording");
    EXPECT_TRUE(std::filesystem::is_regular_file(meetings() / expected / "meeting.telemetry.json"));
    EXPECT_EQ(status.mic_wav_path, (meetings() / expected / "mic.wav").string());
    // Ends the session before the next case. Otherwise the next start would meet an active
    // meeting, and the result would depend on how two meetings replace each other.
    EXPECT_FALSE(stop().active);
  }
}

// The time part of both ids is the same here, so the generation alone keeps them apart.
TEST_F(SessionTest, TwoStartsInOneMillisecondStillGetTwoIds) {
  const MeetingEngineStatus first = start();
  (void)stop();
  const MeetingEngineStatus second = start();
  // Checks the premise first: with different start times the ids would differ anyway, and the next
  // check would prove nothing about the generation.
  ASSERT_EQ(first.started_at_ms, second.started_at_ms) << "the clock did not move";
  EXPECT_NE(first.session_id, second.session_id);
  // The stop in between takes one generation and the second start another, so 1 is followed by 3.
  EXPECT_EQ(second.generation, first.generation + 2);
}

// The second request is padded, so it matches the running meeting only if it is trimmed before the
// ids are compared.
TEST_F(SessionTest, TheSameIdAgainChangesNothing) {
  const MeetingEngineStatus first = start("m1");
  play_mic(tone(440, 1600));
  // Moves the clock so that a session that was made afresh would show a different started_at_ms.
  clock_->advance(250ms);
  const MeetingEngineStatus again = start("  m1 ");
  EXPECT_EQ(again.generation, first.generation);
  EXPECT_EQ(again.started_at_ms, first.started_at_ms);
  EXPECT_EQ(again.session_id, "m1");
  EXPECT_TRUE(again.active && again.mic_track_active && again.system_track_active);
  EXPECT_EQ(folder_count(meetings()), 1u);
  EXPECT_EQ(logged(Level::Info, "[meeting_engine] starting mic capture"), 1u) << "no second capture";
  EXPECT_EQ(again.live_transcript_status, "disabled");
}

// Switching meetings goes through a full stop of the old one, so its tracks are closed and its job
// queued before the new session is reported.
TEST_F(SessionTest, AnotherIdStopsAndQueuesTheFirstMeetingBeforeItsOwnFolder) {
  (void)start("m1");
  const std::vector<float> mic = tone(440, 16000);
  const std::vector<float> system = tone(1000, 16000);
  play_mic(mic);
  play_system(system);
  // Exactly one second is the age from which a stopped session is queued. At 999 ms the switch
  // would discard m1, and both the queue check and the track checks would fail.
  clock_->advance(1000ms);

  const MeetingEngineStatus second = start("m2");
  EXPECT_EQ(logged(Level::Warn,
                   "[meeting_engine] start_session called for a different meeting while one is active; "
                   "stopping the previous meeting first"),
            1u);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"m1"});
  EXPECT_EQ(second.session_id, "m2");
  EXPECT_EQ(second.generation, 3u) << "start, the stop, the new start";
  EXPECT_TRUE(second.mic_track_active && second.system_track_active);
  // Compares the whole track, so a switch that lost the tail of the first meeting's audio would
  // show here.
  EXPECT_EQ(testing::read_track_samples(meetings() / "m1" / "mic.wav"), testing::as_track(mic));
  EXPECT_EQ(testing::read_track_samples(meetings() / "m1" / "system.wav"), testing::as_track(system));
  EXPECT_EQ(second.mic_samples_written, 0u) << "the new session starts without the old track summaries";
}

// Switched off is a normal state, not an error: the status is "disabled", no worker is stored, and
// the captures are launched without a feed.
TEST_F(SessionTest, WithTheLiveTranscriptOffTheCapturesGetNoLiveFeed) {
  const MeetingEngineStatus status = start("m1");
  EXPECT_EQ(status.live_transcript_status, "disabled");
  EXPECT_FALSE(status.live_transcript_running);
  // The live state takes the meeting's id even with no worker, so a reader can tell which meeting
  // the state belongs to.
  EXPECT_EQ(*lock_or_recover(*state_.live)->session_id, "m1");
  EXPECT_EQ(mic_had_live_->load(), 0);
  EXPECT_EQ(system_had_live_->load(), 0);
  EXPECT_FALSE(lock_or_recover(state_.live_worker)->has_value());
}

// A capture is handed its live feed when it is launched, so the worker has to be up before either
// capture starts. The two flags read 1 here and 0 when the feature is off.
TEST_F(SessionTest, TheLiveWorkerStartsFirstAndFeedsOnBothTracks) {
  live_on();
  const MeetingEngineStatus status = start("m1");
  EXPECT_EQ(status.live_transcript_status, "running");
  EXPECT_TRUE(status.live_transcript_running);
  EXPECT_EQ(status.live_transcript_provider, "whisper.cpp");
  EXPECT_EQ(status.live_transcript_model, std::string(testing::kCatalogModel));
  EXPECT_EQ(status.live_transcript_language, "hi");
  EXPECT_EQ(mic_had_live_->load(), 1);
  EXPECT_EQ(system_had_live_->load(), 1);
  EXPECT_TRUE(std::filesystem::is_directory(meetings() / "m1" / "live"));

  // The stop ends the captures first, so the worker sees its feed close and is joined, not kept.
  clock_->advance(1000ms);
  const MeetingEngineStatus stopped = stop();
  EXPECT_FALSE(stopped.live_transcript_running);
  EXPECT_FALSE(lock_or_recover(state_.live_worker)->has_value());
  EXPECT_TRUE(lock_or_recover(state_.job_queue->lingering_live_workers)->empty());
}

// A live transcript that cannot run is reported in its own status and error fields, and does not
// hold back the recording.
TEST_F(SessionTest, ALiveTranscriptWithoutAnEngineIsSkippedAndTheCapturesStillStart) {
  live_on();
  // The feature stays switched on while its program is gone, which is why the status below is
  // "skipped" and not "disabled".
  std::filesystem::remove(tree_.program_folder() / "whisper-cli");
  const MeetingEngineStatus status = start("m1");
  EXPECT_EQ(status.live_transcript_status, "skipped");
  EXPECT_EQ(status.live_transcript_error, std::string(kWhisperToolMissingSentence));
  EXPECT_EQ(logged(Level::Warn, "[meeting_engine] live transcript unavailable"), 1u);
  EXPECT_TRUE(status.mic_track_active && status.system_track_active);
}

// Each limit depends on the one before it: the context is settled first, the step is held within
// the context, and the minimum within the step. A context of 5 is raised to 10, which then pulls
// the default step of 30 down to 10.
TEST_F(SessionTest, LiveKnobsAreClampedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> knobs;
    std::uint64_t context_secs, step_secs, min_secs, poll_ms, timeout_secs;
  };
  // The numbers after the knobs are the expected context, step, minimum, poll and timeout. A
  // minimum of 50 ends at 30 because the step is 30, and a step of 1 is raised to 3, which leaves
  // room for the default minimum of 2. Text that is not a number gives the default, not an error.
  const std::vector<Case> cases = {
      {"defaults", {}, 30, 30, 2, 1000, 90},
      {"chunk sets the context", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_CHUNK_SECS", "45"}}, 45, 30, 2, 1000, 90},
      {"short context", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_CONTEXT_SECS", "5"}}, 10, 10, 2, 1000, 90},
      {"step within the context", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_STEP_SECS", "200"}}, 30, 30, 2, 1000, 90},
      {"min 0 is unset, then within the step",
       {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_MIN_SECS", "0"}, {"TOLVANE_MEETING_LIVE_TRANSCRIPT_STEP_SECS", "1"}},
       30,
       3,
       2,
       1000,
       90},
      {"min above the step", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_MIN_SECS", "50"}}, 30, 30, 30, 1000, 90},
      {"fast poll", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_POLL_MS", "100"}}, 30, 30, 2, 250, 90},
      {"slow poll", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_POLL_MS", "60000"}}, 30, 30, 2, 10000, 90},
      {"long run", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_TIMEOUT_SECS", "5000"}}, 30, 30, 2, 1000, 900},
      {"not a number", {{"TOLVANE_MEETING_LIVE_TRANSCRIPT_CONTEXT_SECS", "lots"}}, 30, 30, 2, 1000, 90},
  };
  // The window knobs are in seconds but the settings are in samples, so the default context of 30
  // becomes 480000.
  constexpr std::uint64_t kRate = 16000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [key, value] : c.knobs) tree_.store(key, value);
    const LiveTranscriptSettings s = live_transcript_settings(NemotronEngine{});
    EXPECT_EQ(s.context_samples, c.context_secs * kRate);
    EXPECT_EQ(s.step_samples, c.step_secs * kRate);
    EXPECT_EQ(s.min_samples, c.min_secs * kRate);
    EXPECT_EQ(s.poll_interval, std::chrono::milliseconds(c.poll_ms));
    EXPECT_EQ(s.timeout, std::chrono::seconds(c.timeout_secs));
    // Unsets the case's knobs so the next case starts from the defaults. This is an ASSERT because
    // a knob left behind would distort the cases after it.
    for (auto [key, value] : c.knobs) ASSERT_TRUE(update_meeting_setting(key, std::nullopt).has_value());
  }
}

// The live limit belongs to the live transcript alone: it overrides whatever the engine's own
// configuration says, and an engine of another kind comes back as the same kind.
TEST_F(SessionTest, TheLiveContextTokenLimitReplacesTheWhisperOneOnly) {
  struct Case {
    const char* value;
    std::int32_t expected;
  };
  // The unset case has to come first, since nothing clears the stored knob between cases; each
  // later case overwrites the value before it. -1 is accepted as it is, while -5 and "many" fall
  // back to 224.
  for (const Case& c : {Case{nullptr, 224}, Case{"-1", -1}, Case{"-5", 224}, Case{"many", 224}, Case{"64", 64}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) tree_.store(kLiveMaxContextTokensKnob, c.value);
    WhisperCppEngine engine;
    // A value that no case expects, so a result of 7 would mean the engine's own limit had got
    // through.
    engine.config.max_context_tokens = 7;
    const LiveTranscriptSettings s = live_transcript_settings(engine);
    ASSERT_TRUE(std::holds_alternative<WhisperCppEngine>(s.engine));
    EXPECT_EQ(std::get<WhisperCppEngine>(s.engine).config.max_context_tokens, c.expected);
    EXPECT_TRUE(std::holds_alternative<NemotronEngine>(live_transcript_settings(NemotronEngine{}).engine));
  }
}

// The two captures fail independently: a start that gives up on the microphone still goes on to
// keep the system audio.
TEST_F(SessionTest, AMicrophoneThatNeverAnswersTimesOutAndTheSystemAudioStillStarts) {
  // A capture thread that gets stuck opening its device: no ready answer until its stop goes.
  mic_launcher_ = [](CaptureThreadStart start) -> support::Result<support::ThreadHandle> {
    // The thread owns the whole start, so its ready sender stays open while it blocks. That makes
    // the wait end by time, with the "timed out" text, rather than by a closed channel.
    return support::spawn_thread("stuck-mic", [start = std::move(start)]() mutable { (void)start.stop.recv(); });
  };
  const MeetingEngineStatus status = run_with_one_timeout([this] { return start("m1"); }, kCaptureReadyWait);
  EXPECT_EQ(last_error(), "mic capture did not become ready: timed out waiting on channel");
  EXPECT_EQ(status.last_error, last_error());
  // The slot is left empty after the timeout, so the stuck thread is not counted as a running
  // capture.
  EXPECT_FALSE(has_mic_capture());
  EXPECT_TRUE(has_system_capture());
  EXPECT_EQ(logged(Level::Warn, "[meeting_engine] mic capture failed to start"), 1u);
  EXPECT_EQ(status.last_gate_reason, "mic_capture_error");
}

TEST_F(SessionTest, ACaptureThreadThatEndsBeforeAnsweringFailsItsStartAtOnce) {
  system_launcher_ = [](CaptureThreadStart start) -> support::Result<support::ThreadHandle> {
    // The body does nothing, but it owns the start: when the thread ends, the ready sender is
    // destroyed with it and the channel closes without an answer.
    return support::spawn_thread("gone-system", [start = std::move(start)] {});
  };
  // Called directly, with nothing moving the clock: the closed channel ends the wait by itself.
  const MeetingEngineStatus status = start("m1");
  EXPECT_EQ(system_error(), "system audio capture did not become ready: channel is empty and sending half is closed");
  EXPECT_EQ(status.system_capture_error, system_error());
  EXPECT_TRUE(has_mic_capture());
  // A system-audio failure is kept in its own field and leaves last_error, which the microphone
  // uses, empty.
  EXPECT_EQ(last_error(), std::nullopt);
}

// Here the capture threads do answer, with an error, so the device's own text reaches the status
// instead of a message about the channel. Both captures fail, yet the session stays active.
TEST_F(SessionTest, ACaptureThatCannotOpenItsDeviceGivesItsOwnTextAndLeavesTheOtherRunning) {
  // Leaves the microphone without a default input device; the loopback failure on the next line
  // does the same job for the system audio.
  audio_host_->set_default(nullptr);
  loopback_->fail(platform::fake::LoopbackCall::Endpoint, "no output device");
  const MeetingEngineStatus status = start("m1");
  EXPECT_EQ(status.last_error, "no input device found");
  EXPECT_FALSE(status.mic_track_active);
  EXPECT_TRUE(status.system_capture_error.has_value());
  EXPECT_NE(status.system_capture_error->find("no output device"), std::string::npos) << *status.system_capture_error;
  EXPECT_FALSE(status.system_track_active);
  EXPECT_TRUE(status.active) << "the session is there for a later start to fill in";

  // The device is back: a second start of the same meeting fills the empty slots only.
  audio_host_->set_default(mic_device_);
  loopback_->clear_failure(platform::fake::LoopbackCall::Endpoint);
  const MeetingEngineStatus again = start("m1");
  // The generation stays the same because the session is kept, even though both captures are
  // launched anew.
  EXPECT_EQ(again.generation, status.generation);
  EXPECT_TRUE(again.mic_track_active && again.system_track_active);
  // A capture that starts also clears the error its earlier attempt left, so the status does not
  // show a failure next to a running track.
  EXPECT_EQ(again.last_error, std::nullopt);
  EXPECT_EQ(again.system_capture_error, std::nullopt);
}

// Each case plants one link at a place the recorder would create or open, then checks that the
// start stops before any capture and that the link's target is untouched.
TEST_F(SessionTest, AMeetingFolderWithAPlantedLinkIsRefusedAndNothingIsWrittenThroughIt) {
  namespace fs = std::filesystem;
  const fs::path outside = tree_.root() / "outside";
  const fs::path outside_file = tree_.root() / "outside.txt";
  struct Case {
    const char* name;
    fs::path link;   // where the link is planted, under the meetings folder
    bool to_folder;  // it points at `outside`, else at `outside_file`
  };
  const std::vector<Case> cases = {
      {"the meeting's folder", meetings() / "m1", true},
      {"the microphone track", meetings() / "m1" / "mic.wav", false},
      {"the system-audio track", meetings() / "m1" / "system.wav", false},
      {"the live transcript folder", meetings() / "m1" / "live", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left. remove_all deletes a link itself and does not follow it, so
    // the target needs its own clean-up on the next line.
    fs::remove_all(meetings());
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(outside_file) << "someone else's file";
    // For the first case this makes only the meetings folder, so the link can stand where m1 would
    // be; for the others it makes a real m1 with the link inside it.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.to_folder ? outside : outside_file, c.link);

    const MeetingEngineStatus status = start("m1");
    // The sentence names the link's own path, not the place it points to, so the user can find
    // what to remove.
    const std::string sentence = "The meeting cannot be recorded: " + c.link.string() +
                                 " is a symbolic link, and a recording is never written through one.";
    EXPECT_EQ(status.last_error, sentence);
    EXPECT_FALSE(status.active);
    EXPECT_FALSE(session().has_value());
    EXPECT_FALSE(has_mic_capture() || has_system_capture()) << "no capture thread started";
    EXPECT_EQ(logged(Level::Warn, "[meeting_engine] start refused: the meeting folder is not safe"), 1u);
    EXPECT_EQ(folder_count(outside), 0u) << "nothing was made through the link";
    EXPECT_EQ(core::testing::read_file_or_missing(outside_file), "someone else's file");
    EXPECT_TRUE(fs::is_symlink(c.link)) << "the link is left for the user to look at";
    (void)stop();
    // Empties the log so that the count of one refusal holds for each case by itself.
    logs_.sink().clear();
  }

  // Once the link is gone the same meeting records.
  fs::remove_all(meetings());
  const MeetingEngineStatus started = start("m1");
  EXPECT_TRUE(started.active && started.mic_track_active && started.system_track_active);
  EXPECT_EQ(started.last_error, std::nullopt);
}

// The rule for the meetings folder differs from the one for what lies below it: the user may move
// the folder elsewhere through a link of their own, but a link that belongs to someone else is
// refused.
TEST_F(SessionTest, TheMeetingsFolderMayBeALinkOfTheUsersButNotOfAnotherUsers) {
  namespace fs = std::filesystem;
  const fs::path moved = tree_.root() / "other-disk" / "meetings";
  fs::create_directories(moved);
  fs::remove_all(meetings());
  fs::create_directory_symlink(moved, meetings());
  const MeetingEngineStatus started = start("m1");
  EXPECT_TRUE(started.active && started.mic_track_active) << started.last_error.value_or("");
  // symlink_status does not follow a link, so this shows that the track is a real file at the new
  // place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(moved / "m1" / "mic.wav")));
  (void)stop();

  // Placed after the first half, so a run without root still checks the user's own link before it
  // skips.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a link another user's";
  // lchown changes the owner of the link itself; chown would follow it and give away the folder
  // behind it instead.
  ASSERT_EQ(::lchown(meetings().c_str(), 65534, 65534), 0);
  const MeetingEngineStatus refused = start("m2");
  EXPECT_EQ(refused.last_error, "The meeting cannot be recorded: " + meetings().string() +
                                    " is a symbolic link, and a recording is never written through one.");
  EXPECT_FALSE(refused.active);
  EXPECT_FALSE(fs::exists(moved / "m2"));
}

// Root could write into this folder whoever owns it, so the refusal has to come from a check of
// the owner and not from a failed write.
TEST_F(SessionTest, AMeetingFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  const std::filesystem::path dir = meetings() / "m1";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const MeetingEngineStatus status = start("m1");
  EXPECT_EQ(status.last_error,
            "The meeting cannot be recorded: the folder " + dir.string() + " belongs to another user.");
  EXPECT_FALSE(status.active);
  EXPECT_FALSE(std::filesystem::exists(dir / "mic.wav"));
}

// Neither start names a meeting, so the one that comes second takes the session it finds instead
// of replacing it. Two sessions would have used two generations and made two different ids.
TEST_F(SessionTest, StartsThatRaceMakeOneSession) {
  auto a = std::async(std::launch::async, [this] { return start(); });
  auto b = std::async(std::launch::async, [this] { return start(); });
  const MeetingEngineStatus first = a.get();
  const MeetingEngineStatus second = b.get();
  EXPECT_EQ(first.session_id, second.session_id);
  EXPECT_EQ(state_.generation->load(), 1u);
  EXPECT_EQ(folder_count(meetings()), 1u);
  EXPECT_EQ(logged(Level::Info, "[meeting_engine] starting mic capture"), 1u);
}

}  // namespace
}  // namespace hesk::meeting::session_start_tests
