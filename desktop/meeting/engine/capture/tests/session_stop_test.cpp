// Stopping a meeting over the fake audio layers: the one-second start-up window, a clock that
// reads before the start, captures that do not answer or end without answering, stops that
// race, a stop without a session, which folders a discard keeps, and the rights of what a
// recorded meeting leaves.
#include "desktop/meeting/engine/capture/session_stop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/meeting/engine/capture/tests/session_fixture.h"
#include "desktop/meeting/engine/capture/transcription_handoff.h"
#include "desktop/meeting/engine/status_snapshot.h"
#include "desktop/meeting/engine/tests/track_fixtures.h"
#include "support/fs/atomic_write.h"

namespace hesk::meeting::session_stop_tests {
namespace {

using namespace std::chrono_literals;
using support::log::Level;
using testing::SessionTest;
using testing::tone;

// The limit is one second inclusive: 999 ms is discarded and 1000 ms is queued. Both sessions get
// the same audio, so the clock alone decides and not the amount recorded.
TEST_F(SessionTest, ASessionUnderASecondIsDiscardedAndFromASecondOnItIsQueued) {
  struct Case {
    const char* id;
    support::Duration age;
    bool queued;
  };
  for (const Case& c : {Case{"short", 999ms, false}, Case{"long", 1000ms, true}}) {
    SCOPED_TRACE(c.id);
    (void)start(c.id);
    play_mic(tone(440, 3200));
    play_system(tone(1000, 3200));
    clock_->advance(c.age);
    const MeetingEngineStatus status = stop();
    EXPECT_FALSE(status.active);
    EXPECT_FALSE(status.mic_track_active || status.system_track_active);
    EXPECT_EQ(status.mic_samples_written, 3200u) << "the track summary stays either way";
    // The queue is not cleared between cases, so the last id is compared rather than the count.
    // The empty check has to come first, because back() on an empty vector is undefined.
    const bool queued = !queued_ids().empty() && queued_ids().back() == c.id;
    EXPECT_EQ(queued, c.queued);
    // The merge belongs to the queued path; a discarded session leaves the merge status at "idle".
    EXPECT_EQ(status.merge_status, c.queued ? "completed" : "idle");
    // A discarded fragment leaves nothing to list or transcribe; a meeting keeps its audio.
    EXPECT_EQ(std::filesystem::exists(meetings() / c.id), c.queued);
    if (c.queued) {
      EXPECT_TRUE(std::filesystem::is_regular_file(meetings() / c.id / "mic.wav"));
    }
  }
  // Counted after both cases, so exactly one line shows that the session of 1000 ms did not take
  // the discard path.
  EXPECT_EQ(logs_.sink().count(Level::Info,
                               "[meeting_engine] stop within startup window \u2014 discarding fragment without "
                               "transcription"),
            1u);
  EXPECT_EQ(fields("discarding fragment", "age_ms"), std::vector<std::string>{"999"});
}

// However a session ends, its live words end with it: the next meeting's view and chat must never
// get them, not before the next start, nor after it.
TEST_F(SessionTest, AnEndedSessionLeavesNoLiveWordsForTheNext) {
  struct Case {
    const char* id;
    support::Duration age;
  };
  // One age on each side of the one-second limit, because discarding and queueing are separate
  // ways out of a stop and both have to clear the live state.
  for (const Case& c : {Case{"discarded", 500ms}, Case{"recorded", 2s}}) {
    SCOPED_TRACE(c.id);
    (void)start(c.id);
    play_mic(tone(440, 3200));
    {
      // As the live worker publishes a window.
      auto live = lock_or_recover(*state_.live);
      // The lock is held only to the end of this block: the stop below changes the same live state
      // and needs the lock itself.
      ASSERT_EQ(live->session_id, c.id);
      // Puts the words into the shared state by hand, since the live transcript is not switched on
      // in this test.
      live->chunks.push_back(MeetingLiveTranscriptChunk{0, "mic", "speaker_0", "You", 0, "the first meeting", true});
      live->status = "running";
      live->running = true;
    }
    clock_->advance(c.age);
    const MeetingEngineStatus stopped = stop();
    EXPECT_EQ(stopped.live_transcript_chunk_count, 0u);
    EXPECT_FALSE(stopped.live_transcript_running);
    EXPECT_EQ(stopped.live_transcript_status, "stopped");
    // Reads the live state through the call that serves it to readers, besides the status that the
    // stop returned. With no session id, leftover words cannot be taken for those of a meeting.
    const MeetingLiveTranscriptPayload after = meeting_engine_get_live_transcript(state_);
    EXPECT_EQ(after.session_id, std::nullopt);
    EXPECT_TRUE(after.chunks.empty());

    (void)start("next");
    const MeetingLiveTranscriptPayload next = meeting_engine_get_live_transcript(state_);
    EXPECT_EQ(next.session_id, "next");
    EXPECT_TRUE(next.chunks.empty());
    // Ends the "next" session as well, so the second case starts with no meeting active.
    clock_->advance(2s);
    (void)stop();
  }
}

TEST_F(SessionTest, EverythingARecordedMeetingWritesIsTheUsersAlone) {
  // However wide the umask leaves new files, meeting folders and files are not.
  const mode_t umask_before = ::umask(022);
  // The meetings folder as an older run left it.
  std::filesystem::create_directories(meetings());
  // A folder that exists already keeps its old rights unless the recorder narrows them, so this
  // start has to tighten the folder and not merely create it well.
  std::filesystem::permissions(meetings(), std::filesystem::perms(0755));
  live_on();
  (void)start("private");
  play_mic(tone(440, 32000));
  play_system(tone(1000, 32000));
  clock_->advance(2s);
  const MeetingEngineStatus stopped = stop();
  ::umask(umask_before);
  // The umask is restored before the first ASSERT of this test: a failing ASSERT returns at once,
  // and the changed umask would stay for the rest of the process.
  ASSERT_EQ(stopped.merge_status, "completed");
  const std::filesystem::path dir = meetings() / "private";
  // The stop does not write the conditioned track, so the step that makes mic.asr.wav is run here
  // by hand.
  ASSERT_TRUE(condition_track_for_asr(dir / "mic.wav", false, plain_track_conditioning()).has_value());
  // Checks by name first, since the walk below looks only at what exists and would pass over a
  // file that was never written.
  for (const char* made : {"mic.wav", "system.wav", "meeting.merged.wav", "mic.asr.wav", "meeting.state.json",
                           "meeting.audio.json", "live"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / made)) << made;
  }
  std::size_t checked = 0;
  // A lambda that returns nothing, as ASSERT needs. A failure leaves only the lambda, and that
  // path is then not counted.
  auto check = [&](const std::filesystem::path& path) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // 077 covers the rights of the group and of others: 0755 leaves 055 and fails, while 0700 and
    // 0600 leave 0.
    EXPECT_EQ(info.st_mode & 077, 0u) << path << " is open to others: " << std::oct << (info.st_mode & 0777);
    ++checked;
  };
  check(meetings());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(meetings())) check(entry.path());
  // Nine is the meetings folder, the meeting's own folder and the seven names listed above, so a
  // walk that stopped early would fail.
  EXPECT_GE(checked, 9u);
}

// The clock is put an hour before the start, so a plain subtraction would give a negative age. It
// is taken as 0, which falls within the first second, and the session is discarded.
TEST_F(SessionTest, AClockThatReadsBeforeTheStartCountsAsAgeZero) {
  (void)start("m1");
  clock_->set_wall_now(support::ManualClock::kDefaultWallStart - std::chrono::hours(1));
  (void)stop();
  EXPECT_EQ(queued_jobs(), 0u);
  EXPECT_EQ(fields("discarding fragment", "age_ms"), std::vector<std::string>{"0"});
}

// A capture thread that answers "ready", then ignores its stop until the test lets it end.
struct HeldCapture {
  // The thread ends when this promise is fulfilled. If the struct is destroyed first, the broken
  // promise also wakes the wait, so a test that returns early does not hold the thread.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  // Call it once for each HeldCapture, because a second get_future on the same promise throws. The
  // shared future lets the returned launcher itself be copied.
  CaptureLauncher launcher() {
    return [held = release->get_future().share()](CaptureThreadStart start) -> support::Result<support::ThreadHandle> {
      // The thread owns the start until it ends, so its channels stay open while it is held.
      // Letting it go destroys them without a result, which the next stop sees as a closed
      // channel.
      return support::spawn_thread("held-capture", [start = std::move(start), held]() mutable {
        (void)start.ready.try_send(support::ok());
        held.wait();
      });
    };
  }
  // May be called once; a second set_value on the same promise throws.
  void let_go() { release->set_value(); }
};

// A session is not ended while a capture may still be writing its track: the microphone goes back
// into its slot, nothing is queued, and the stop can be asked for again.
TEST_F(SessionTest, AMicrophoneThatDoesNotAnswerTheStopKeepsTheSessionActive) {
  HeldCapture mic;
  mic_launcher_ = mic.launcher();
  (void)start("m1");
  play_system(tone(1000, 1600));
  clock_->advance(1000ms);
  // The last lambda turns true once the log shows the system track as finalized, so that the
  // timeout falls on the microphone alone.
  const MeetingEngineStatus status = run_with_one_timeout(
      [this] { return stop(); }, kCaptureStopWait,
      [this] { return logged(Level::Info, "[meeting_engine] system audio capture finalized") > 0; });
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.muted);
  EXPECT_EQ(status.last_error,
            "timed out while stopping mic capture: timed out waiting on channel; stop is still pending");
  EXPECT_EQ(status.last_gate_reason, "mic_capture_error");
  EXPECT_TRUE(has_mic_capture()) << "put back for the next stop";
  EXPECT_FALSE(has_system_capture()) << "the system track is stopped regardless";
  EXPECT_EQ(session()->meeting_id, "m1");
  // The session is old enough to be queued, but its job has to wait until the microphone's track
  // is closed.
  EXPECT_EQ(queued_jobs(), 0u);
  EXPECT_EQ(logged(Level::Warn, "[meeting_engine] mic capture stop timed out"), 1u);

  // Once it has gone without a result, the next stop finds its channel closed and ends the
  // session, with the system track alone queued.
  mic.let_go();
  // Needs no move of the clock, because the channel closes when the thread ends and that wakes the
  // wait.
  const MeetingEngineStatus again = stop();
  EXPECT_FALSE(again.active);
  EXPECT_FALSE(has_mic_capture());
  // The start of the sentence is the same for both failures; only the part after the colon tells a
  // closed channel from a real timeout.
  EXPECT_EQ(again.last_error, "timed out while stopping mic capture: channel is empty and sending half is closed");
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"m1"});
}

// The mirror of the microphone case: here the microphone stops normally, and the system capture
// that gave no answer is enough to keep the session active.
TEST_F(SessionTest, ASystemCaptureThatDoesNotAnswerStaysRecording) {
  HeldCapture system;
  system_launcher_ = system.launcher();
  (void)start("m1");
  clock_->advance(1000ms);
  const MeetingEngineStatus status = run_with_one_timeout([this] { return stop(); }, kCaptureStopWait);
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.system_capture_error, "timed out while stopping system audio capture: timed out waiting on channel");
  // The status still says "recording" because the thread is still there, even though the stop has
  // given up waiting for now.
  EXPECT_EQ(status.system_capture_status, "recording");
  EXPECT_TRUE(has_system_capture());
  EXPECT_EQ(logged(Level::Warn, "[meeting_engine] system audio capture stop timed out"), 1u);
  system.let_go();
}

TEST_F(SessionTest, ACaptureThreadThatEndsWithoutAReplyIsNotWaitedFor) {
  // Answers "ready", then ends at its stop without sending a result.
  mic_launcher_ = [](CaptureThreadStart start) -> support::Result<support::ThreadHandle> {
    // When recv returns the thread ends, and the start it owns is destroyed with no result sent.
    // The stop should notice the closed channel instead of waiting out its limit.
    return support::spawn_thread("silent-mic", [start = std::move(start)]() mutable {
      (void)start.ready.try_send(support::ok());
      (void)start.stop.recv();
    });
  };
  (void)start("m1");
  clock_->advance(1000ms);
  // The session clock never moves again: a 5 s wait would never end.
  auto stopped = std::async(std::launch::async, [this] { return stop(); });
  // This guard runs in real time, apart from the session clock, so a stop that waits on the
  // unmoved clock shows up as a failure here.
  ASSERT_EQ(stopped.wait_for(testing::kSessionRealGuard), std::future_status::ready);
  const MeetingEngineStatus status = stopped.get();
  EXPECT_EQ(status.last_error, "timed out while stopping mic capture: channel is empty and sending half is closed");
  EXPECT_EQ(status.last_gate_reason, "mic_capture_error");
  // A thread that is gone cannot answer a later stop: the session ends now.
  EXPECT_FALSE(status.active);
  EXPECT_FALSE(has_mic_capture());
}

// One of the stops finds the session and queues it; the other finds none. Which comes first is not
// fixed, so the checks do not depend on the order of the two results.
TEST_F(SessionTest, TwoStopsAtOnceQueueOneJobAndEndInactive) {
  (void)start("m1");
  play_mic(tone(440, 16000));
  clock_->advance(1000ms);
  auto a = std::async(std::launch::async, [this] { return stop(); });
  auto b = std::async(std::launch::async, [this] { return stop(); });
  const MeetingEngineStatus first = a.get();
  const MeetingEngineStatus second = b.get();
  EXPECT_FALSE(first.active || second.active);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"m1"});
  EXPECT_EQ(state_.generation->load(), 3u) << "the start and both stops";
  // The later stop had nothing to merge, and says so.
  EXPECT_EQ(lock_or_recover(state_.merge)->status, "skipped_missing_mic_audio");
}

// A lock that an earlier failure left poisoned must not block the end of a meeting. One warning
// means it was recovered once and that no other lock was poisoned.
TEST_F(SessionTest, APoisonedStopLockIsUsedAllTheSame) {
  (void)start("m1");
  testing::poison_mutex(state_.stop_lock);
  clock_->advance(1000ms);
  const MeetingEngineStatus status = stop();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(logged(Level::Warn, "[meeting_engine] recovered poisoned mutex"), 1u);
}

TEST_F(SessionTest, AStopWithoutASessionStillEndsAGeneration) {
  const MeetingEngineStatus status = stop();
  EXPECT_FALSE(status.active);
  // The count begins at 0 and a stop takes a generation even with nothing to end, so anything tied
  // to the generation before it is out of date.
  EXPECT_EQ(status.generation, 1u);
  EXPECT_EQ(status.merge_status, "skipped_missing_mic_audio");
  EXPECT_EQ(queued_jobs(), 0u);
}

// Neither capture can start, so no audio is written, but the start still makes a session with a
// folder. The clock does not move, so the stop finds an age of 0 and discards it.
TEST_F(SessionTest, ADiscardedSessionWithoutAudioLosesItsFolderAndTheIdIsRecorded) {
  mic_launcher_ = nullptr;
  system_launcher_ = nullptr;
  // A copy of the services with both audio layers taken out. It is passed to the start and the
  // stop directly, since the fixture's own helpers would not use it.
  MeetingSessionServices without_layers = services();
  without_layers.mic = nullptr;
  without_layers.system_audio = nullptr;
  (void)take_discarded_meeting_ids();
  // The list of discarded ids is not part of state_, so it was emptied just above; otherwise ids
  // from earlier work could show up in the last check.
  const MeetingEngineStatus started = start_meeting_session(state_, without_layers, "quiet-one", std::nullopt);
  EXPECT_EQ(started.last_error, "failed to spawn mic capture thread: no capture layer");
  EXPECT_EQ(started.system_capture_error, "failed to spawn system audio capture thread: no capture layer");
  (void)stop_meeting_session(state_, without_layers);
  EXPECT_FALSE(std::filesystem::exists(meetings() / "quiet-one"));
  EXPECT_EQ(take_discarded_meeting_ids(), std::vector<std::string>{"quiet-one"});
}

// Whether a folder stays depends on what is in it: audio, a transcript with words, or something
// the user made keeps it, and otherwise it goes together with any stray file.
TEST_F(SessionTest, AnEmptyMeetingFolderGoesUnlessItHoldsAudioATranscriptOrTheUsersFiles) {
  struct Case {
    const char* name;
    const char* file;  // none: the folder is empty
    const char* body;
    bool kept;
  };
  // The names decide, except for meeting.transcript.json, whose text is read: "hello" keeps the
  // folder and two spaces do not. A list of manual actions counts even when it is empty, and
  // notes.txt does not count as meeting.notes.md does.
  const std::vector<Case> cases = {
      {"empty", nullptr, "", false},
      {"mic.wav", "mic.wav", "RIFF", true},
      {"system.wav", "system.wav", "RIFF", true},
      {"merged", "meeting.merged.wav", "RIFF", true},
      {"final transcript", "meeting.transcript.final.json", "{}", true},
      {"completed transcript", "meeting.transcript.json", R"({"status":"completed","transcript":"hello"})", true},
      {"blank transcript", "meeting.transcript.json", R"({"status":"completed","transcript":"  "})", false},
      {"notes", "meeting.notes.md", "remember the budget", true},
      {"tags", "meeting.tags.json", R"({"tags":["q3"]})", true},
      {"manual actions", "meeting.manual-actions.json", R"({"items":[]})", true},
      {"minutes", "meeting.ai.json", "{}", true},
      {"a stray file", "notes.txt", "x", false},
  };
  (void)take_discarded_meeting_ids();
  std::vector<std::string> removed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names the folder after the case's position in the vector, from "dir-0" on. This works
    // because c is a reference into the vector and not a copy.
    const std::filesystem::path dir = meetings() / (std::string("dir-") + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(dir);
    if (c.file) {
      ASSERT_TRUE(support::write_file_atomic(dir / c.file, std::string(c.body)).has_value());
    }
    remove_empty_meeting_dir(dir);
    EXPECT_EQ(std::filesystem::exists(dir), c.kept);
    if (!c.kept) removed.push_back(dir.filename().string());
  }
  // Compares order as well as content: the ids are recorded as the folders go, here dir-0, dir-6
  // and dir-11. A folder that was kept must not appear.
  EXPECT_EQ(take_discarded_meeting_ids(), removed);
}

}  // namespace
}  // namespace hesk::meeting::session_stop_tests
