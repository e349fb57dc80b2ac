/*
 * Checks how a transcription request is put on the shared job queue and gets a worker thread, and
 * how meeting ids and finished transcripts are recognised on disk. Most queue tests use a launcher
 * that counts starts but runs nothing, so the jobs stay in the queue to be inspected; one starts a
 * real detached thread. The queue's state sits behind a lock that the enqueue also needs, so tests
 * release it before enqueuing. The last test works on a list that outlives any one test, so it
 * empties that list first.
 */
#include "desktop/meeting/engine/capture/transcription_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "core/paths/testing/temp_folder.h"
#include "desktop/meeting/engine/processing/job_queue_ops.h"
#include "support/base/spawn_thread.h"
#include "support/fs/atomic_write.h"
#include "support/log/testing/recording_sink.h"

namespace hesk::meeting {
namespace {

// Failure guard for real waits on other threads; never reached when the code works.
constexpr auto kWorkerGuard = std::chrono::seconds(30);

// The meeting id is taken from the folder that holds the transcript: "m" gives
// /meetings/m/meeting.transcript.txt and so the id "m". Nothing is created on disk.
MeetingTranscriptionRequest request_for(const std::filesystem::path& folder_name) {
  MeetingTranscriptionRequest request;
  request.output_paths.transcript_txt = std::filesystem::path("/meetings") / folder_name / "meeting.transcript.txt";
  return request;
}

// Records starts without running the body; a start can be made to fail.
struct FakeLaunch {
  int starts = 0;
  bool refuse = false;
  // The spawn function keeps a pointer to this object, so the FakeLaunch must outlive the launch
  // it returns. It ignores the function it is given, so the empty body is never run.
  MeetingJobWorkerLaunch launch() {
    return MeetingJobWorkerLaunch{.body = [](auto, auto) {},
                                  .spawn = [this](std::string name, std::function<void()>) -> support::Result<void> {
                                    EXPECT_EQ(name, "meeting-job-worker");
                                    // Counted before the refusal, so a failed attempt counts as a
                                    // start too.
                                    ++starts;
                                    if (refuse) return std::unexpected(std::string("no threads left"));
                                    return {};
                                  }};
  }
};

class TranscriptionHandoff : public ::testing::Test {
 protected:
  // Takes the queue's lock itself, so call it only while the test does not hold that lock.
  std::vector<std::string> waiting_ids() {
    std::vector<std::string> ids;
    auto queue = state_.job_queue->state.lock();
    for (const TranscriptionJob& job : queue->jobs) ids.push_back(job.meeting_id);
    return ids;
  }

  MeetingEngineState state_;
  FakeLaunch fake_;
  support::log::testing::ScopedRecordingLogger logs_;
};

TEST_F(TranscriptionHandoff, CoalescesQueuedAndRunningMeetings) {
  struct Case {
    const char* name;
    std::optional<std::string> running;
    std::vector<std::string> waiting;
    bool cancelled;
    EnqueueOutcome outcome;
    std::vector<std::string> waiting_after;
  };
  const Case cases[] = {
      {"new meeting", std::nullopt, {"other"}, false, EnqueueOutcome::Enqueued, {"other", "m"}},
      {"already waiting", std::nullopt, {"m", "other"}, false, EnqueueOutcome::AlreadyQueued, {"m", "other"}},
      {"running now", "m", {"other"}, false, EnqueueOutcome::AlreadyRunning, {"other"}},
      {"cancelled then enqueued again", std::nullopt, {}, true, EnqueueOutcome::Enqueued, {"m"}},
  };
  for (const Case& c : cases) {
    // A fresh state per case keeps one case's jobs and running id from coalescing the next.
    MeetingEngineState state;
    {
      // The inner block lets the lock go before the enqueue, which has to take it.
      auto queue = state.job_queue->state.lock();
      queue->running = c.running;
      // The waiting jobs have no request, since coalescing goes by meeting id alone.
      for (const std::string& id : c.waiting) queue->jobs.push_back(TranscriptionJob{id, nullptr, 0, 0});
      if (c.cancelled) queue->cancel_requests.insert("m");
    }
    // Emptied so that the count of one event further down covers this case only.
    logs_.sink().clear();
    EXPECT_EQ(enqueue_meeting_transcription(state, request_for("m"), fake_.launch()), c.outcome) << c.name;
    std::vector<std::string> ids;
    auto queue = state.job_queue->state.lock();
    for (const TranscriptionJob& job : queue->jobs) ids.push_back(job.meeting_id);
    EXPECT_EQ(ids, c.waiting_after) << c.name;
    // Matters for the last case: a cancel request left from before must not stay behind to hit the
    // newly queued job.
    EXPECT_FALSE(queue->cancel_requests.contains("m")) << c.name;
    bool coalesced = c.outcome != EnqueueOutcome::Enqueued;
    EXPECT_EQ(logs_.sink().contains(support::log::Level::Info, "transcription enqueue coalesced"), coalesced) << c.name;
    if (coalesced) {
      ASSERT_EQ(logs_.sink().events().size(), 1U) << c.name;
      // The log line's first field says which kind of coalescing took place, waiting or running.
      EXPECT_EQ(logs_.sink().events()[0].fields.at(0).value, enqueue_outcome_name(c.outcome)) << c.name;
    }
  }
}

TEST_F(TranscriptionHandoff, NewJobCarriesTheRequestWithZeroTimeAndAttempt) {
  MeetingTranscriptionRequest request = request_for("m");
  request.allow_live_reuse = false;
  enqueue_meeting_transcription(state_, request, fake_.launch());
  auto queue = state_.job_queue->state.lock();
  ASSERT_EQ(queue->jobs.size(), 1U);
  // The job holds its request through a pointer, so the contents are compared, including the
  // changed reuse flag.
  EXPECT_EQ(*queue->jobs[0].request, request);
  EXPECT_EQ(queue->jobs[0].not_before_ms, 0U);
  EXPECT_EQ(queue->jobs[0].attempt, 0U);
}

TEST_F(TranscriptionHandoff, StartsOneWorkerForManyEnqueues) {
  // The first call starts the worker and marks it running, so the next three start none. The
  // second "a" finds its meeting still waiting and adds no job, which leaves three.
  for (const char* id : {"a", "b", "c", "a"}) enqueue_meeting_transcription(state_, request_for(id), fake_.launch());
  EXPECT_EQ(fake_.starts, 1);
  EXPECT_TRUE(state_.job_queue->state.lock()->worker_running);
  EXPECT_EQ(waiting_ids(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(TranscriptionHandoff, FailedStartQueuesTheJobAndRetriesNextTime) {
  // A refused thread does not lose the job: it stays queued and worker_running stays false. That
  // flag is what makes the next enqueue try again, so there are 2 starts and both jobs wait in
  // order.
  fake_.refuse = true;
  enqueue_meeting_transcription(state_, request_for("a"), fake_.launch());
  EXPECT_EQ(waiting_ids(), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(state_.job_queue->state.lock()->worker_running);
  EXPECT_TRUE(logs_.sink().contains(support::log::Level::Error, "failed to spawn meeting job worker"));

  fake_.refuse = false;
  enqueue_meeting_transcription(state_, request_for("b"), fake_.launch());
  EXPECT_EQ(fake_.starts, 2);
  EXPECT_TRUE(state_.job_queue->state.lock()->worker_running);
  EXPECT_EQ(waiting_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(TranscriptionHandoff, RealStartRunsTheBodyOnTheNamedThread) {
  std::promise<std::string> ran_on;
  MeetingJobWorkerLaunch launch{
      .body =
          [&](std::shared_ptr<MeetingJobQueue> queue, std::shared_ptr<support::Mutex<TranscriptionState>> status) {
            // The worker must get the engine's own queue and status objects, not copies, or its
            // changes would go unseen.
            EXPECT_EQ(queue, state_.job_queue);
            EXPECT_EQ(status, state_.transcription);
            queue->state.lock()->worker_running = false;
            // The body's last use of the test's objects, because the test may run to its end as
            // soon as the future is ready.
            ran_on.set_value(support::current_thread_name());
          },
      .spawn = spawn_detached_thread};
  std::future<std::string> name = ran_on.get_future();
  enqueue_meeting_transcription(state_, request_for("a"), launch);
  ASSERT_EQ(name.wait_for(kWorkerGuard), std::future_status::ready);
  EXPECT_EQ(name.get(), "meeting-job-worker");
}

TEST(MeetingIdOf, TakesTheTranscriptFolderNameWhenItIsUtf8) {
  EXPECT_EQ(meeting_id_of(request_for("2024-05-01-standup")), "2024-05-01-standup");
  // The byte 0xff never occurs in UTF-8, so this folder name gives an empty id instead of a
  // mangled one.
  EXPECT_EQ(meeting_id_of(request_for(std::string("bad\xff", 4))), "");
  MeetingTranscriptionRequest bare;
  // A bare file name has no parent folder to take an id from.
  bare.output_paths.transcript_txt = "meeting.transcript.txt";
  EXPECT_EQ(meeting_id_of(bare), "");
}

class CompletedTranscript : public ::testing::Test {
 protected:
  // Each write replaces the file of that name, so the cases in a loop do not affect one another.
  void write(const char* name, const std::string& body) {
    ASSERT_TRUE(support::write_file_atomic(dir_.path() / name, body).has_value());
  }
  core::testing::TempFolder dir_;
};

TEST_F(CompletedTranscript, ReadsTheStatusAndTranscriptMembers) {
  struct Case {
    const char* name;
    const char* body;
    bool completed;
  };
  // To count, the top level must be an object whose status is exactly "completed", in lower case,
  // and whose transcript is a string with more than blanks in it.
  const Case cases[] = {
      {"completed with text", R"({"status":"completed","transcript":"hello"})", true},
      {"blank transcript", R"({"status":"completed","transcript":"   "})", false},
      {"capital status", R"({"status":"Completed","transcript":"hello"})", false},
      {"other status", R"({"status":"failed","transcript":"hello"})", false},
      {"transcript not a string", R"({"status":"completed","transcript":3})", false},
      {"missing transcript", R"({"status":"completed"})", false},
      {"top level an array", R"([{"status":"completed","transcript":"hello"}])", false},
      {"malformed", R"({"status":)", false},
  };
  for (const Case& c : cases) {
    write("meeting.transcript.json", c.body);
    EXPECT_EQ(meeting_has_completed_transcript(dir_.path()), c.completed) << c.name;
  }
  std::filesystem::remove(dir_.path() / "meeting.transcript.json");
  // A missing file gives a plain false, as malformed JSON does.
  EXPECT_FALSE(meeting_has_completed_transcript(dir_.path()));
}

TEST_F(CompletedTranscript, FinalFileCountsAsItIsOnlyForKeepOrDelete) {
  struct Case {
    const char* name;
    const char* final_body;
    bool present;
    bool parses;
  };
  // The array is valid JSON but not an object, so it passes only the looser check, for which even
  // an empty file is enough.
  const Case cases[] = {
      {"empty", "", true, false},
      {"malformed", "{not json", true, false},
      {"not an object", "[1,2]", true, false},
      {"object", R"({"segments":[]})", true, true},
  };
  for (const Case& c : cases) {
    write("meeting.transcript.final.json", c.final_body);
    // No main transcript exists yet, so both answers come from the final file alone.
    EXPECT_EQ(meeting_has_completed_transcript(dir_.path(), FinalTranscriptCheck::Present), c.present) << c.name;
    EXPECT_EQ(meeting_has_completed_transcript(dir_.path(), FinalTranscriptCheck::ParsesAsObject), c.parses) << c.name;
  }
  // A broken final file still lets a completed main transcript count.
  write("meeting.transcript.final.json", "");
  write("meeting.transcript.json", R"({"status":"completed","transcript":"hello"})");
  EXPECT_TRUE(meeting_has_completed_transcript(dir_.path(), FinalTranscriptCheck::ParsesAsObject));
}

TEST(RemovedMeetingIds, KeepsEachUsableNameOnce) {
  (void)take_discarded_meeting_ids();
  // The calls cover a repeated name, a name starting with "local-" and one that is not UTF-8. The
  // repeat is kept once and the other two are dropped.
  remember_removed_meeting_id("/meetings/standup");
  remember_removed_meeting_id("/meetings/standup");
  remember_removed_meeting_id("/meetings/local-1715000000");
  remember_removed_meeting_id(std::string("/meetings/bad\xff", 15));
  remember_removed_meeting_id("/meetings/retro");
  // Names come back in the order they were first remembered, and taking them empties the list, so
  // the second take finds nothing.
  EXPECT_EQ(take_discarded_meeting_ids(), (std::vector<std::string>{"standup", "retro"}));
  EXPECT_TRUE(take_discarded_meeting_ids().empty());
}

}  // namespace
}  // namespace hesk::meeting
