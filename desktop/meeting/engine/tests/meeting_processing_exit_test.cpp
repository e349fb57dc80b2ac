// The shell's way into the meeting engine, driven through the shell's own exit step and the live
// view's stop request: a recording is finalised on the way out and its queued job marked for the
// next start's recovery.
#include "desktop/meeting/engine/meeting_processing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/meeting/engine/capture/tests/session_fixture.h"
#include "desktop/meeting/engine/models/groq_key_slot.h"
#include "desktop/meeting/model/processing_state.h"
#include "desktop/shell/events/shutdown.h"
#include "desktop/shell/testing/app_fixture.h"

namespace hesk::meeting::processing_seam_tests {
namespace {

using namespace std::chrono_literals;
using testing::SessionTest;
using testing::tone;

// Joins the capture session of the base fixture to a shell application, with the engine registered
// under the shell's interface. The tests can then enter through either side and look at the same
// engine state.
class ProcessingSeam : public SessionTest {
 protected:
  ProcessingSeam() {
    // The shell and the engine wait on one clock, as in the program.
    clock_ = fixture_.clock;
    MeetingProcessingServices parts;
    // The deleter does nothing because the state is a member of the base fixture and not a heap
    // object. Base members are destroyed after those of this class, so the state is still there
    // when `meetings_` goes.
    parts.state = std::shared_ptr<MeetingEngineState>(&state_, [](MeetingEngineState*) {});
    parts.commands.session = services();
    // These are plain pointers into `fixture_`, which is declared before `meetings_` and is
    // therefore destroyed after it. Keep that order.
    parts.commands.main_thread = &fixture_.shell->main_thread();
    parts.commands.events = &fixture_.app.events();
    parts.recovery.folders = tree_.sources().folders;
    parts.recovery.asr = tree_.sources();
    parts.recovery.job_worker = inline_worker();
    meetings_ = std::make_shared<EngineMeetingProcessing>(std::move(parts));
    // A non-fatal check, since gtest's fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(fixture_.states->manage<shell::MeetingProcessing>(meetings_));
  }

  shell::testing::AppFixture fixture_;
  std::shared_ptr<EngineMeetingProcessing> meetings_;
};

// The two signals differ, so the sample comparisons also fail if the tracks are exchanged.
TEST_F(ProcessingSeam, TheExitFinalisesBothTracksAndMarksTheJobInterrupted) {
  ASSERT_TRUE(meetings_->start_session("m1").has_value());
  const std::vector<float> mic = tone(440, 24000);
  const std::vector<float> system = tone(1000, 16000);
  play_mic(mic);
  play_system(system);
  clock_->advance(1500ms);
  EXPECT_TRUE(meetings_->meeting_capture_active());

  // The exit step is given only the application, not `meetings_`, so it depends on the
  // registration made in the constructor.
  shell::finish_meetings_for_exit(fixture_.app);

  EXPECT_FALSE(meetings_->meeting_capture_active());
  EXPECT_EQ(testing::read_track_samples(meetings() / "m1" / "mic.wav"), testing::as_track(mic));
  EXPECT_EQ(testing::read_track_samples(meetings() / "m1" / "system.wav"), testing::as_track(system));
  const std::optional<MeetingProcessingState> saved = read_meeting_state(meetings() / "m1");
  ASSERT_TRUE(saved.has_value());
  // The phase stays "transcribing" and the interruption is told by the error text beside it. With
  // the job gone from the queue, this saved state is what the next start has to go on.
  EXPECT_EQ(saved->phase, "transcribing");
  EXPECT_EQ(saved->error, std::string(shell::kMeetingInterruptedText));
  EXPECT_EQ(queued_jobs(), 0u) << "taken out of the queue";
  EXPECT_TRUE(state_.job_queue->shutdown.load());
  EXPECT_EQ(logged(support::log::Level::Info, "[meeting_engine] finalizing active recording on shutdown"), 1u);
}

TEST_F(ProcessingSeam, TheLiveViewsStopRequestEndsTheSessionAndSaysSo) {
  ASSERT_TRUE(meetings_->start_session("m1").has_value());
  meetings_->handle_meeting_request_stop();
  EXPECT_FALSE(meetings_->meeting_capture_active());
  // The status event is posted as a task and not sent directly, so nothing from the stop arrives
  // until the pending tasks are run.
  fixture_.shell->fake_main_thread().run_pending();
  const auto sent = fixture_.shell->emitted();
  ASSERT_FALSE(sent.empty());
  // Only the last event is checked, which leaves room for events sent earlier in the session.
  EXPECT_EQ(sent.back().name, "meeting-engine-state");
}

TEST_F(ProcessingSeam, TheGroqKeyReachesTheMeetingSlot) {
  // The slot is reached without any object, so it is shared by the whole process and a key left by
  // another test would show up here.
  reset_meeting_groq_key_for_tests();
  // Blanks around the key are removed before it is stored; an empty optional removes the key.
  meetings_->set_meeting_groq_key(std::string("  gsk-123  "));
  EXPECT_EQ(meeting_groq_key(), "gsk-123");
  meetings_->set_meeting_groq_key(std::nullopt);
  EXPECT_EQ(meeting_groq_key(), std::nullopt);
}

TEST_F(ProcessingSeam, TheStateFileHelpersWorkOnMeetingFolders) {
  // An id that climbs out of the meetings folder is refused, while blanks around a good id are
  // trimmed.
  EXPECT_EQ(meetings_->meeting_dir("../etc").error(), "invalid meeting id");
  auto dir = meetings_->meeting_dir(" m2 ");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, meetings() / "m2");
  // Writing to a missing folder counts as success though nothing is written, so a caller cannot
  // take success as proof of a state file.
  EXPECT_TRUE(meetings_->write_meeting_state(*dir, "transcribing", std::nullopt).has_value());
  EXPECT_FALSE(std::filesystem::exists(*dir)) << "a missing folder is not made";
  std::filesystem::create_directories(*dir);
  ASSERT_TRUE(meetings_->write_meeting_state(*dir, "failed", std::string("boom")).has_value());
  EXPECT_EQ(meetings_->read_meeting_phase(*dir), "failed");
  // The deadline is the present moment, so this passes only if no processing is left to wait for.
  EXPECT_TRUE(meetings_->wait_processing_stopped(clock_->now()));
}

}  // namespace
}  // namespace hesk::meeting::processing_seam_tests
